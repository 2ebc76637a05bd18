#pragma once
// The pattern engine's C interface (a Rust static library under engine/).
#include <cstddef>
#include <cstdint>

extern "C" {
struct QmEngine;

// Null on failure, with the message handed over in *message (UTF-8, not
// terminated); free it with qm_engine_free_message.
QmEngine* qm_engine_build(const char* query, size_t query_len, bool case_sensitive, bool whole_word, bool use_regex,
                          char** message, size_t* message_len);
void qm_engine_free(QmEngine* engine);
void qm_engine_free_message(char* message, size_t len);

// 0: every line must be tried; 1: qm_engine_next_line finds the lines; 2: the
// same, told whether the text holds a "\r"; 3: no line can hold a match;
// 4: plain text, whose matches qm_engine_text_matches finds in a whole text
// (qm_engine_next_line works for it too).
uint8_t qm_engine_mode(const QmEngine* engine);

// An offset whose line may hold a match, with no match on the lines between
// `from` and it; SIZE_MAX when no line from `from` on does. `ascii`: the text
// is all ASCII (a smaller automaton then does).
size_t qm_engine_next_line(const QmEngine* engine, const char* text, size_t len, size_t from, bool has_cr,
                           bool ascii);

// The matches of one line (valid UTF-8) as the engine's find-all yields them:
// up to `cap` start/end pairs into `spans`; answers their number.
size_t qm_engine_line_matches(const QmEngine* engine, const char* line, size_t len, size_t* spans, size_t cap);

// Mode 4: the matches of a whole text as qm_engine_line_matches gives them
// line by line (none spans a line break): up to `cap` pairs; their number.
size_t qm_engine_text_matches(const QmEngine* engine, const char* text, size_t len, size_t* spans, size_t cap);
}
