/*
 * Holds the JSON Schema for the settings file as one constant text and puts a copy of it on disk.
 * The text goes one way: the raw literal loses its leading line break in settings_schema_text(),
 * and write_schema_file() compares that view with the file on disk and writes it only when the two
 * differ. The code here treats the schema as plain bytes and never parses it. The view points into
 * static storage, so it stays valid for the whole process, and calls share nothing that changes.
 */
#include "config/settings_schema.h"

#include "config/settings_file.h"

#include "core/atomic_file.h"
#include "platform/outside_file.h"

namespace qm::config {
namespace {
// Any edit here, even to white space, makes the next write_schema_file() call replace the copy on
// disk. Most objects set additionalProperties to false, so a misspelled key in them is flagged;
// the top level, a launchProfiles entry and that entry's shell do not, so extra keys pass there. A
// launch profile must have the key shell, though its value may be null. The application id pattern
// takes one character plus up to 63 more, so 1 to 64: "a" passes, "-a" and "Word" do not. For
// scrollback, 99 is rejected while 100 and 100000 are accepted.
constexpr std::string_view kSchema = R"schema(
{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "Quillmere settings",
  "description": "quillmere.json: adds to, hides or changes what Quillmere detects. Permissions are granted only in Quillmere's dialogs, never here.",
  "type": "object",
  "definitions": {
    "shell": {
      "type": "object",
      "properties": {
        "name": {
          "type": "string"
        },
        "path": {
          "type": "string",
          "description": "Executable."
        },
        "args": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "env": {
          "type": "object",
          "additionalProperties": {
            "type": "string"
          }
        }
      },
      "required": [
        "name",
        "path"
      ],
      "additionalProperties": false
    }
  },
  "properties": {
    "$schema": {
      "type": "string"
    },
    "shells": {
      "description": "Shells in the + menu.",
      "type": "object",
      "properties": {
        "default": {
          "description": "The shell new terminals use: a detected shell's name (\"Git Bash\") or a full shell.",
          "anyOf": [
            {
              "type": "string"
            },
            {
              "$ref": "#/definitions/shell"
            },
            {
              "type": "null"
            }
          ]
        },
        "hide": {
          "description": "Detected shells to leave out of the menu, by name.",
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "add": {
          "description": "Extra shells.",
          "type": "array",
          "items": {
            "$ref": "#/definitions/shell"
          }
        }
      },
      "additionalProperties": false
    },
    "agentClis": {
      "description": "Agent CLIs in the + menu.",
      "type": "object",
      "properties": {
        "hide": {
          "description": "Detected CLIs to leave out, by name or id (\"Amp\", \"amp\").",
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "add": {
          "description": "Extra agent CLIs.",
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "id": {
                "type": "string"
              },
              "name": {
                "type": "string"
              },
              "program": {
                "type": "string",
                "description": "Executable or command."
              },
              "args": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              }
            },
            "required": [
              "name",
              "program"
            ],
            "additionalProperties": false
          }
        }
      },
      "additionalProperties": false
    },
    "applications": {
      "description": "Installed applications agents can script and show in panes.",
      "type": "object",
      "properties": {
        "hide": {
          "description": "Detected applications to leave out, by id (\"onenote\").",
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "add": {
          "description": "Applications that are not detected automatically.",
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "id": {
                "type": "string",
                "pattern": "^[a-z0-9][a-z0-9-]{0,63}$"
              },
              "name": {
                "type": "string"
              },
              "progId": {
                "type": "string",
                "description": "Windows COM automation ProgID, e.g. \"Photoshop.Application\"."
              },
              "executable": {
                "type": "string",
                "description": "Full path of the program."
              }
            },
            "required": [
              "id",
              "name",
              "progId",
              "executable"
            ],
            "additionalProperties": false
          }
        }
      },
      "additionalProperties": false
    },
    "launchProfiles": {
      "description": "Programs started in a terminal from the + menu.",
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "id": {
            "type": "string"
          },
          "name": {
            "type": "string"
          },
          "program": {
            "type": "string"
          },
          "args": {
            "type": "array",
            "items": {
              "type": "string"
            }
          },
          "shell": {
            "anyOf": [
              {
                "type": "null"
              },
              {
                "type": "object",
                "properties": {
                  "path": {
                    "type": "string"
                  },
                  "args": {
                    "type": "array",
                    "items": {
                      "type": "string"
                    }
                  }
                },
                "required": [
                  "path",
                  "args"
                ]
              }
            ]
          }
        },
        "required": [
          "id",
          "name",
          "program",
          "args",
          "shell"
        ]
      }
    },
    "app": {
      "type": "object",
      "properties": {
        "keepRunning": {
          "description": "Closing the window while a terminal runs an agent or program keeps Quillmere running in the tray. Default true.",
          "type": "boolean",
          "default": true
        }
      },
      "additionalProperties": false
    },
    "terminal": {
      "type": "object",
      "properties": {
        "clipboard": {
          "type": "string",
          "enum": [
            "windows",
            "ctrl-shift"
          ]
        },
        "scrollback": {
          "type": "integer",
          "minimum": 100,
          "maximum": 100000
        }
      },
      "additionalProperties": false
    },
    "documents": {
      "type": "object",
      "properties": {
        "openWith": {
          "description": "Editor per file extension, e.g. { \"xlsx\": \"app.quillmere.spreadsheet\" }.",
          "type": "object",
          "additionalProperties": {
            "type": "string"
          }
        }
      },
      "additionalProperties": false
    }
  }
}
)schema";
}  // namespace

// The literal opens with a line break after its delimiter; the text starts after it.
std::string_view settings_schema_text() { return kSchema.substr(1); }

// Works in three steps: make the folder, compare, write. The folder's status is dropped on
// purpose, because a folder that is still missing makes the write below fail, and the caller then
// gets Failed from there. Calling it again is cheap and harmless: once the file holds the text,
// the next call stops at the comparison. Edits made by hand to the schema file do not last, since
// the next call finds a difference and writes the built-in text over them.
SchemaWrite write_schema_file(const std::filesystem::path& dir) {
  (void)ensure_settings_folder(dir);
  // With an empty dir this would be a bare file name, resolved against the current working
  // directory. write_schema_and_watch_settings() avoids that by calling only when the settings
  // path has a parent.
  auto path = dir / kSchemaFileName;
  // The test of current must come first, as there is no text to compare after a failed read. A
  // failed read counts as a difference, so control falls through to the write instead of giving
  // up. The comparison is exact: a copy that lost only its final line feed is one byte short, so
  // it is written again.
  if (auto current = platform::read_outside_file(path, {.follow_links = false}); current && *current == settings_schema_text()) return SchemaWrite::Unchanged;
  // Passes no options, so the defaults of AtomicWriteOptions decide how links are handled and
  // which mode a new file gets. The returned status is used only as a yes or no: the error text is
  // lost here, and a caller that wants to report the cause has to get it another way. After Failed
  // nothing is remembered, so a later call compares and tries again.
  return atomic_write_file(path, settings_schema_text()) ? SchemaWrite::Written : SchemaWrite::Failed;
}

}  // namespace qm::config
