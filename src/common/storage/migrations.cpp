/*
 * Holds the database schema as an ordered series of SQL texts that build on each other, including
 * tables that later steps drop again. migration_list pairs each text with its version, and
 * normalized_migration_list gives the same list with LF line endings. The checksum repair hashes
 * these texts, so changing even a space or an SQL comment in one gives that version a different
 * checksum.
 */
#include "common/storage/migrations.h"

#include "core/text.h"

namespace qm::storage {
namespace {

// The CHECK on `profile` permits only id 1, so that table holds at most one row. The datetime
// defaults apply on insert only, in UTC; an update has to set updated_at itself. SQLite applies
// the cascade from columns to cards only on connections with foreign keys switched on.
constexpr const char* kCreateInitialTables = R"sql(CREATE TABLE IF NOT EXISTS calendar_events (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    date TEXT NOT NULL,
    start_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#3b82f6',
    description TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS kanban_columns (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#6366f1',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS kanban_cards (
    id TEXT PRIMARY KEY NOT NULL,
    column_id TEXT NOT NULL REFERENCES kanban_columns(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    priority TEXT NOT NULL DEFAULT 'medium',
    tags TEXT NOT NULL DEFAULT '[]',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS profile (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL DEFAULT '',
    avatar_url TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Four tables hang off `tickets` by ticket_id and lose their rows with the ticket when foreign
// keys are enforced. The ids have no default, so the writer supplies them.
constexpr const char* kCreateTicketsTables = R"sql(CREATE TABLE IF NOT EXISTS tickets (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL DEFAULT 'new',
    risk_level TEXT NOT NULL DEFAULT 'Green',
    risk_justification TEXT NOT NULL DEFAULT '',
    employee_id TEXT NOT NULL DEFAULT '',
    company TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS ticket_state_transitions (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    from_state TEXT NOT NULL DEFAULT '',
    to_state TEXT NOT NULL,
    actor TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS agent_actions (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    description TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS evidence_packages (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    finding TEXT NOT NULL,
    author TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS collaboration_messages (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    sender TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// SQLite does not index a referencing column by itself; the ticket_id index serves both lookups by
// ticket and the cascade. The 'Green' defaults match that of tickets.risk_level.
constexpr const char* kCreateRiskTransitions = R"sql(CREATE TABLE IF NOT EXISTS risk_transitions (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    from_level TEXT NOT NULL DEFAULT 'Green',
    to_level TEXT NOT NULL DEFAULT 'Green',
    reason TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_risk_transitions_ticket_id ON risk_transitions(ticket_id);
CREATE INDEX IF NOT EXISTS idx_risk_transitions_created_at ON risk_transitions(created_at);
)sql";

// The JSON columns are plain text that the database does not validate; their defaults are an empty
// array and an empty object. Nothing makes attempt_number unique within a ticket.
constexpr const char* kCreatePlanModeTables = R"sql(CREATE TABLE IF NOT EXISTS plan_mode_contexts (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    exchanges_json TEXT NOT NULL DEFAULT '[]',
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_plan_mode_contexts_ticket_id ON plan_mode_contexts(ticket_id);

CREATE TABLE IF NOT EXISTS agent_failed_attempts (
    id TEXT PRIMARY KEY NOT NULL,
    ticket_id TEXT NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
    attempt_number INTEGER NOT NULL,
    error_description TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_failed_attempts_ticket_id ON agent_failed_attempts(ticket_id);
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, which existing rows then
// take: they all become 'personal'. Version 8 relies on that value when it decides which rows to
// keep.
constexpr const char* kAddKanbanScope = R"sql(-- ADD COLUMN cannot be made conditional; the migration record runs it once.
ALTER TABLE kanban_columns ADD COLUMN scope TEXT NOT NULL DEFAULT 'personal';

CREATE INDEX IF NOT EXISTS idx_kanban_columns_scope ON kanban_columns(scope);
)sql";

// Nullable, so existing cards simply hold NULL.
constexpr const char* kAddKanbanAssignedTo = R"sql(ALTER TABLE kanban_cards ADD COLUMN assigned_to TEXT;
)sql";

// Rebuilds the table: create the new form, copy the rows, drop the old table, then take over its
// name. The copy has to precede the drop, and the rename works only once the old name is free.
// Existing events get NULL for end_date and ticket_id. As ticket_id carries no foreign key,
// version 9 can drop it; SQLite refuses to drop a column used in one.
constexpr const char* kCalendarTicketAndEndDate = R"sql(CREATE TABLE IF NOT EXISTS calendar_events_new (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    date TEXT NOT NULL,
    end_date TEXT,
    start_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#3b82f6',
    description TEXT NOT NULL DEFAULT '',
    ticket_id TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO calendar_events_new
    (id, title, date, end_date, start_time, end_time, color, description, ticket_id, created_at, updated_at)
SELECT id, title, date, NULL, start_time, end_time, color, description, NULL, created_at, updated_at
FROM calendar_events;

DROP TABLE calendar_events;

ALTER TABLE calendar_events_new RENAME TO calendar_events;
)sql";

// Rows of other scopes must be deleted while the column still exists, since afterwards nothing
// tells them apart. The title updates match exact text, so a column with another title keeps it.
// Dropping `projects` here also means version 10 creates that table anew with its own columns.
constexpr const char* kRemoveMultiTenant = R"sql(DELETE FROM kanban_columns WHERE scope != 'personal';

-- The index must go first: DROP COLUMN fails while an index uses the column.
DROP INDEX IF EXISTS idx_kanban_columns_scope;
ALTER TABLE kanban_columns DROP COLUMN scope;

ALTER TABLE kanban_cards DROP COLUMN assigned_to;

ALTER TABLE tickets DROP COLUMN employee_id;
ALTER TABLE tickets DROP COLUMN company;

DROP TABLE IF EXISTS profile;
DROP TABLE IF EXISTS companies;
DROP TABLE IF EXISTS projects;

UPDATE kanban_columns SET title = 'Pending' WHERE title = 'Pendiente';
UPDATE kanban_columns SET title = 'To Do' WHERE title = 'Por Hacer';
UPDATE kanban_columns SET title = 'In Progress' WHERE title = 'En Progreso';
UPDATE kanban_columns SET title = 'Review' WHERE title = 'Revisión';
UPDATE kanban_columns SET title = 'Done' WHERE title = 'Listo';
)sql";

// With foreign keys enforced, dropping a table first deletes its rows, so tables that refer to it
// have to go before it. Events tied to a ticket are deleted while ticket_id can still identify
// them; events with NULL there stay.
constexpr const char* kRemoveTicketsAndKanban = R"sql(-- Children before parents.
DROP TABLE IF EXISTS plan_mode_contexts;
DROP TABLE IF EXISTS agent_failed_attempts;
DROP TABLE IF EXISTS risk_transitions;
DROP TABLE IF EXISTS collaboration_messages;
DROP TABLE IF EXISTS evidence_packages;
DROP TABLE IF EXISTS agent_actions;
DROP TABLE IF EXISTS ticket_state_transitions;
DROP TABLE IF EXISTS tickets;
DROP TABLE IF EXISTS kanban_cards;
DROP TABLE IF EXISTS kanban_columns;

DELETE FROM calendar_events WHERE ticket_id IS NOT NULL;
ALTER TABLE calendar_events DROP COLUMN ticket_id;
)sql";

// project_id is declared without a foreign key, so the database neither checks that the project
// exists nor removes its events with it. Existing events get NULL.
constexpr const char* kProjects = R"sql(CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL,
    color TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- NULL marks an event created before projects existed; the first project adopts it.
ALTER TABLE calendar_events ADD COLUMN project_id TEXT;

CREATE INDEX IF NOT EXISTS idx_calendar_events_project ON calendar_events(project_id);
)sql";

// The column has no CHECK, so the database accepts other text too. Existing projects get NULL and
// so the default preset.
constexpr const char* kProjectBackground = R"sql(-- "preset:<id>", "image:<path>" or "none"; NULL means the default preset.
ALTER TABLE projects ADD COLUMN background TEXT;
)sql";

// As with the background, the listed values are a convention the database does not enforce, and
// existing projects get NULL.
constexpr const char* kProjectGemCut = R"sql(-- oval, round, cushion, princess, emerald, marquise or pear; NULL means oval.
ALTER TABLE projects ADD COLUMN gem_cut TEXT;
)sql";

// For text, length counts characters, not bytes, so the value limit of 16777216 (16 * 1024 * 1024)
// can take more bytes than that. NULL is allowed and distinct from an empty value. Here updated_at
// is an integer without a default, unlike the text times of the other tables, so each insert must
// supply it.
constexpr const char* kTerminalState = R"sql(CREATE TABLE IF NOT EXISTS terminal_state (
    key TEXT PRIMARY KEY NOT NULL CHECK(length(key) <= 256),
    value TEXT CHECK(value IS NULL OR length(value) <= 16777216),
    updated_at INTEGER NOT NULL
);
)sql";

}  // namespace

// Versions run from 1 to 13 in ascending order, and later texts depend on earlier ones: version 8
// drops the column version 5 added. The checksum repair finds a migration by its version, so a
// number must stay with its text. The kind is left at its default, Up.
std::vector<Migration> migration_list() {
  return {
      {1, "create initial tables", kCreateInitialTables},
      {2, "create tickets tables", kCreateTicketsTables},
      {3, "create risk transitions table", kCreateRiskTransitions},
      {4, "create plan mode contexts and failed attempts tables", kCreatePlanModeTables},
      {5, "add scope column to kanban_columns", kAddKanbanScope},
      {6, "add assigned_to column to kanban_cards", kAddKanbanAssignedTo},
      {7, "add ticket_id and end_date to calendar_events", kCalendarTicketAndEndDate},
      {8, "remove multi-tenant and user schema", kRemoveMultiTenant},
      {9, "remove tickets, risk, plan mode and kanban", kRemoveTicketsAndKanban},
      {10, "projects + calendar project scope", kProjects},
      {11, "project tile background", kProjectBackground},
      {12, "project gem cut", kProjectGemCut},
      {13, "native terminal workspace and scrollback persistence", kTerminalState},
  };
}

// Gives one form to hash, whichever line endings the text came with; checksum_repair uses it
// before computing either checksum.
std::string normalize_line_endings(std::string_view text) { return crlf_to_lf(text); }

// Only the SQL changes; versions, descriptions and order stay as in migration_list.
std::vector<Migration> normalized_migration_list() {
  auto list = migration_list();
  for (auto& m : list) m.sql = normalize_line_endings(m.sql);
  return list;
}

}  // namespace qm::storage
