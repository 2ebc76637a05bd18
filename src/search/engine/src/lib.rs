//! The content search's pattern engine behind a small C interface.
//!
//! A query becomes two compiled patterns:
//! - the line pattern, matched against one line at a time (lines are split by
//!   the caller, so "^" and "$" meet the line's edges, and "." is rewritten to
//!   refuse "\r" as well as "\n");
//! - the finder, matched against a whole file to find the next line that may
//!   hold a match: the line pattern with every class and literal kept off
//!   "\n", line edges for text edges, and word boundaries dropped, so any of
//!   its matches lies within one line and every line match is one of its
//!   matches. Its shortest match is enough to tell the line. A second form
//!   with classes cut to ASCII serves text that is all ASCII, and where every
//!   match holds some text, only lines holding it are given to the finder.
//!
//! A query typed as plain text skips both: its occurrences are found over the
//! whole text, and a whole-word query checks the word boundary at each end.
//!
//! Errors keep the engine's "regex parse error:" frame, showing the flags the
//! page knows ("(?mR)", "(?mRi)").

use std::cell::RefCell;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::atomic::{AtomicU64, Ordering};

use regex_syntax::ast::{self, Ast};
use regex_syntax::hir::{self, Hir, HirKind};

const SIZE_LIMIT: usize = 10 * 1024 * 1024;
const NEST_LIMIT: u32 = 250;
// The lazy DFA's cache per thread: a Unicode class over non-ASCII text needs
// many states, and a full cache makes the engine fall back to its slow paths.
const DFA_SIZE_LIMIT: usize = 256 * 1024 * 1024;

pub struct Matcher {
    id: u64,
    line: regex::Regex,
    // The same without the lazy DFA, for searches that start inside a line
    // when the pattern looks at the character before a position: the DFA's
    // reverse pass forgets the text before its start and then misses a
    // match that begins there.
    line_after: Option<regex::Regex>,
    // Indexed by finder_slot: text without / with "\r" (they differ when the
    // pattern ends a line), any text / ASCII text (classes cut to ASCII run a
    // much smaller automaton). None: no line of such a text can match.
    finders: [Option<regex::bytes::Regex>; 4],
    // A query typed as plain text: its occurrences over the whole text, word
    // edges (for a whole-word query) checked at each one.
    plain: Option<regex::bytes::Regex>,
    // Text every match holds: only lines holding it are given to the finder.
    required: Option<regex::bytes::Regex>,
    whole_word: bool,
    mode: Mode,
}

#[derive(Clone, Copy, PartialEq)]
#[repr(u8)]
pub enum Mode {
    // No finder could be built: every line is tried.
    EveryLine = 0,
    // One finder for any text.
    Finder = 1,
    // The finder to use depends on whether the text holds a "\r".
    FindersByCr = 2,
    // The pattern needs a line break: no line can match.
    NoLine = 3,
    // Plain text: qm_engine_text_matches finds every match of a text.
    Plain = 4,
}

static NEXT_ID: AtomicU64 = AtomicU64::new(1);

// Each thread matches with clones of its own: a clone shares the compiled
// program but has its own scratch space, so worker threads never contend for
// the engine's shared cache pool.
struct Local {
    id: u64,
    line: regex::Regex,
    line_after: Option<regex::Regex>,
    finders: [Option<regex::bytes::Regex>; 4],
    plain: Option<regex::bytes::Regex>,
    required: Option<regex::bytes::Regex>,
}

fn finder_slot(has_cr: bool, ascii: bool) -> usize {
    (has_cr as usize) | ((ascii as usize) << 1)
}

const LOCAL_KEEP: usize = 4;

thread_local! {
    static LOCALS: RefCell<Vec<Local>> = RefCell::new(Vec::new());
}

fn with_local<R>(m: &Matcher, f: impl FnOnce(&Local) -> R) -> R {
    LOCALS.with(|cell| {
        let mut locals = cell.borrow_mut();
        let at = match locals.iter().position(|l| l.id == m.id) {
            Some(at) => at,
            None => {
                if locals.len() >= LOCAL_KEEP {
                    locals.remove(0);
                }
                locals.push(Local {
                    id: m.id,
                    line: m.line.clone(),
                    line_after: m.line_after.clone(),
                    finders: m.finders.clone(),
                    plain: m.plain.clone(),
                    required: m.required.clone(),
                });
                locals.len() - 1
            }
        };
        f(&locals[at])
    })
}

// ---- the pattern as typed --------------------------------------------------

// The flags prefix the engine parses, and the one the page is shown: "u" is
// on by default, so "(?mu)" means what "(?mR)" means here and has its length.
fn prefixes(caseless: bool) -> (&'static str, &'static str) {
    if caseless {
        ("(?mui)", "(?mRi)")
    } else {
        ("(?mu)", "(?mR)")
    }
}

fn shown_error(message: String, parsed: &str, shown: &str) -> String {
    // The first copy of the prefix is the one on the pattern's first line.
    message.replacen(parsed, shown, 1)
}

// Spans of every "." that does not match line ends (no "s" flag in effect).
fn collect_dots(node: &Ast, dot_all: &mut bool, out: &mut Vec<ast::Span>) {
    match node {
        Ast::Dot(span) => {
            if !*dot_all {
                out.push(*span);
            }
        }
        Ast::Flags(set) => apply_flags(&set.flags, dot_all),
        Ast::Repetition(rep) => collect_dots(&rep.ast, dot_all, out),
        Ast::Group(group) => {
            let saved = *dot_all;
            if let ast::GroupKind::NonCapturing(ref flags) = group.kind {
                apply_flags(flags, dot_all);
            }
            collect_dots(&group.ast, dot_all, out);
            *dot_all = saved;
        }
        Ast::Alternation(alt) => {
            for a in &alt.asts {
                collect_dots(a, dot_all, out);
            }
        }
        Ast::Concat(cat) => {
            for a in &cat.asts {
                collect_dots(a, dot_all, out);
            }
        }
        _ => {}
    }
}

fn apply_flags(flags: &ast::Flags, dot_all: &mut bool) {
    let mut negated = false;
    for item in &flags.items {
        match item.kind {
            ast::FlagsItemKind::Negation => negated = true,
            ast::FlagsItemKind::Flag(ast::Flag::DotMatchesNewLine) => *dot_all = !negated,
            _ => {}
        }
    }
}

// ---- the finder -------------------------------------------------------------

// None: the part can never match within one line (of ASCII text, for `ascii`:
// there every match holds only ASCII characters).
fn finder_hir(h: &Hir, has_cr: bool, ascii: bool) -> Option<Hir> {
    match h.kind() {
        HirKind::Empty => Some(Hir::empty()),
        HirKind::Literal(hir::Literal::Unicode('\n')) | HirKind::Literal(hir::Literal::Byte(b'\n')) => None,
        HirKind::Literal(hir::Literal::Unicode(c)) if ascii && !c.is_ascii() => None,
        HirKind::Literal(hir::Literal::Byte(b)) if ascii && !b.is_ascii() => None,
        HirKind::Literal(_) => Some(h.clone()),
        HirKind::Class(hir::Class::Unicode(cls)) => {
            let mut cls = cls.clone();
            cls.difference(&hir::ClassUnicode::new(vec![hir::ClassUnicodeRange::new('\n', '\n')]));
            if ascii {
                cls.intersect(&hir::ClassUnicode::new(vec![hir::ClassUnicodeRange::new('\0', '\x7F')]));
            }
            if cls.ranges().is_empty() {
                None
            } else {
                Some(Hir::class(hir::Class::Unicode(cls)))
            }
        }
        HirKind::Class(hir::Class::Bytes(cls)) => {
            let mut cls = cls.clone();
            cls.difference(&hir::ClassBytes::new(vec![hir::ClassBytesRange::new(b'\n', b'\n')]));
            if ascii {
                cls.intersect(&hir::ClassBytes::new(vec![hir::ClassBytesRange::new(0, 0x7F)]));
            }
            if cls.ranges().is_empty() {
                None
            } else {
                Some(Hir::class(hir::Class::Bytes(cls)))
            }
        }
        HirKind::Anchor(hir::Anchor::StartText) | HirKind::Anchor(hir::Anchor::StartLine) => {
            Some(Hir::anchor(hir::Anchor::StartLine))
        }
        // Before "\r\n" a line ends where this pattern cannot see it: dropped.
        HirKind::Anchor(hir::Anchor::EndText) | HirKind::Anchor(hir::Anchor::EndLine) => {
            if has_cr {
                Some(Hir::empty())
            } else {
                Some(Hir::anchor(hir::Anchor::EndLine))
            }
        }
        HirKind::WordBoundary(_) => Some(Hir::empty()),
        HirKind::Repetition(rep) => {
            let min_zero = match rep.kind {
                hir::RepetitionKind::ZeroOrOne | hir::RepetitionKind::ZeroOrMore => true,
                hir::RepetitionKind::OneOrMore => false,
                hir::RepetitionKind::Range(hir::RepetitionRange::Exactly(n)) => n == 0,
                hir::RepetitionKind::Range(hir::RepetitionRange::AtLeast(n)) => n == 0,
                hir::RepetitionKind::Range(hir::RepetitionRange::Bounded(n, _)) => n == 0,
            };
            match finder_hir(&rep.hir, has_cr, ascii) {
                None => {
                    if min_zero {
                        Some(Hir::empty())
                    } else {
                        None
                    }
                }
                Some(inner) => Some(Hir::repetition(hir::Repetition {
                    kind: rep.kind.clone(),
                    greedy: rep.greedy,
                    hir: Box::new(Hir::group(hir::Group { kind: hir::GroupKind::NonCapturing, hir: Box::new(inner) })),
                })),
            }
        }
        HirKind::Group(group) => {
            let inner = finder_hir(&group.hir, has_cr, ascii)?;
            Some(Hir::group(hir::Group { kind: hir::GroupKind::NonCapturing, hir: Box::new(inner) }))
        }
        HirKind::Concat(parts) => {
            let mut out = Vec::with_capacity(parts.len());
            for p in parts {
                out.push(finder_hir(p, has_cr, ascii)?);
            }
            Some(Hir::concat(out))
        }
        HirKind::Alternation(parts) => {
            let out: Vec<Hir> = parts.iter().filter_map(|p| finder_hir(p, has_cr, ascii)).collect();
            match out.len() {
                0 => None,
                1 => out.into_iter().next(),
                _ => Some(Hir::alternation(out)),
            }
        }
    }
}

// The text the part matches, when it matches only that (zero-width parts match "").
fn exact_text(h: &Hir) -> Option<Vec<u8>> {
    match h.kind() {
        HirKind::Empty | HirKind::Anchor(_) | HirKind::WordBoundary(_) => Some(Vec::new()),
        HirKind::Literal(hir::Literal::Unicode(c)) => Some(c.to_string().into_bytes()),
        HirKind::Literal(hir::Literal::Byte(b)) => Some(vec![*b]),
        HirKind::Class(hir::Class::Unicode(cls))
            if cls.ranges().len() == 1 && cls.ranges()[0].start() == cls.ranges()[0].end() =>
        {
            Some(cls.ranges()[0].start().to_string().into_bytes())
        }
        HirKind::Group(group) => exact_text(&group.hir),
        HirKind::Concat(parts) => {
            let mut out = Vec::new();
            for p in parts {
                out.extend(exact_text(p)?);
            }
            Some(out)
        }
        _ => None,
    }
}

// The longest text found that every match of the part holds ("" for none).
fn required_text(h: &Hir) -> Vec<u8> {
    fn longer(a: Vec<u8>, b: Vec<u8>) -> Vec<u8> {
        if b.len() > a.len() {
            b
        } else {
            a
        }
    }
    match h.kind() {
        HirKind::Group(group) => required_text(&group.hir),
        HirKind::Repetition(rep) => {
            let at_least_one = match rep.kind {
                hir::RepetitionKind::OneOrMore => true,
                hir::RepetitionKind::Range(hir::RepetitionRange::Exactly(n))
                | hir::RepetitionKind::Range(hir::RepetitionRange::AtLeast(n))
                | hir::RepetitionKind::Range(hir::RepetitionRange::Bounded(n, _)) => n >= 1,
                _ => false,
            };
            if at_least_one {
                required_text(&rep.hir)
            } else {
                Vec::new()
            }
        }
        HirKind::Concat(parts) => {
            // Exact parts side by side make one text (zero-width ones do not part them).
            let mut best = Vec::new();
            let mut run = Vec::new();
            for p in parts {
                match exact_text(p) {
                    Some(t) => run.extend(t),
                    None => {
                        best = longer(best, std::mem::take(&mut run));
                        best = longer(best, required_text(p));
                    }
                }
            }
            longer(best, run)
        }
        _ => exact_text(h).unwrap_or_default(),
    }
}

fn looks_behind(h: &Hir) -> bool {
    match h.kind() {
        HirKind::Anchor(hir::Anchor::StartText) | HirKind::Anchor(hir::Anchor::StartLine) => true,
        HirKind::WordBoundary(_) => true,
        HirKind::Repetition(rep) => looks_behind(&rep.hir),
        HirKind::Group(group) => looks_behind(&group.hir),
        HirKind::Concat(parts) | HirKind::Alternation(parts) => parts.iter().any(looks_behind),
        _ => false,
    }
}

fn has_line_end(h: &Hir) -> bool {
    match h.kind() {
        HirKind::Anchor(hir::Anchor::EndText) | HirKind::Anchor(hir::Anchor::EndLine) => true,
        HirKind::Repetition(rep) => has_line_end(&rep.hir),
        HirKind::Group(group) => has_line_end(&group.hir),
        HirKind::Concat(parts) | HirKind::Alternation(parts) => parts.iter().any(has_line_end),
        _ => false,
    }
}

// None: a finder that does not build (the caller then tries every line);
// Some(None): nothing can match within a line.
fn build_finder(h: &Hir, has_cr: bool, ascii: bool) -> Option<Option<regex::bytes::Regex>> {
    let f = match finder_hir(h, has_cr, ascii) {
        Some(f) => f,
        None => return Some(None),
    };
    let mut text = String::new();
    hir::print::Printer::new().print(&f, &mut text).ok()?;
    regex::bytes::RegexBuilder::new(&text)
        .size_limit(SIZE_LIMIT)
        .dfa_size_limit(DFA_SIZE_LIMIT)
        .nest_limit(NEST_LIMIT * 4)
        .build()
        .ok()
        .map(Some)
}

fn too_large() -> String {
    format!("Compiled regex exceeds size limit of {} bytes.", SIZE_LIMIT)
}

pub enum Built {
    Matcher(Matcher),
    Error(String),
}

pub fn build(query: &str, case_sensitive: bool, whole_word: bool, use_regex: bool) -> Built {
    let core = if use_regex { query.to_string() } else { regex_syntax::escape(query) };
    let body = if whole_word { format!("\\b(?:{})\\b", core) } else { core };
    let (parsed_prefix, shown_prefix) = prefixes(!case_sensitive);
    let pattern = format!("{}{}", parsed_prefix, body);

    let tree = match ast::parse::ParserBuilder::new().nest_limit(NEST_LIMIT).octal(false).build().parse(&pattern) {
        Ok(t) => t,
        Err(e) => return Built::Error(shown_error(e.to_string(), parsed_prefix, shown_prefix)),
    };
    if let Err(e) = hir::translate::TranslatorBuilder::new().allow_invalid_utf8(false).build().translate(&pattern, &tree) {
        return Built::Error(shown_error(e.to_string(), parsed_prefix, shown_prefix));
    }

    // "." refuses "\r" too: a line may hold a lone one.
    let mut dots = Vec::new();
    let mut dot_all = false;
    collect_dots(&tree, &mut dot_all, &mut dots);
    let mut line_pattern = pattern.clone();
    for span in dots.iter().rev() {
        line_pattern.replace_range(span.start.offset..span.end.offset, "[^\\n\\r]");
    }

    let line = match regex::RegexBuilder::new(&line_pattern)
        .size_limit(SIZE_LIMIT)
        .dfa_size_limit(DFA_SIZE_LIMIT)
        .nest_limit(NEST_LIMIT + 1)
        .build()
    {
        Ok(re) => re,
        Err(regex::Error::Syntax(s)) => return Built::Error(shown_error(s, parsed_prefix, shown_prefix)),
        Err(e) => return Built::Error(e.to_string()),
    };

    let line_hir = regex_syntax::ParserBuilder::new()
        .nest_limit(NEST_LIMIT + 1)
        .octal(false)
        .allow_invalid_utf8(false)
        .build()
        .parse(&line_pattern)
        .ok();
    let mut mode = Mode::EveryLine;
    let mut line_after = None;
    if line_hir.as_ref().map_or(true, looks_behind) {
        line_after = regex::RegexBuilder::new(&line_pattern)
            .size_limit(SIZE_LIMIT)
            .dfa_size_limit(0)
            .nest_limit(NEST_LIMIT + 1)
            .build()
            .ok();
        if line_after.is_none() {
            return Built::Error(too_large());
        }
    }
    let mut finders: [Option<regex::bytes::Regex>; 4] = Default::default();
    let mut required = None;
    if let Some(h) = line_hir {
        let cr_differs = has_line_end(&h);
        let lf = build_finder(&h, false, false);
        let cr = if cr_differs { build_finder(&h, true, false) } else { lf.clone() };
        match (lf, cr) {
            (Some(None), Some(None)) => mode = Mode::NoLine,
            (Some(lf), Some(cr)) if lf.is_some() && cr.is_some() => {
                // An ASCII form that does not build leaves ASCII text to the full one.
                let ascii_lf = build_finder(&h, false, true).unwrap_or_else(|| lf.clone());
                let ascii_cr =
                    if cr_differs { build_finder(&h, true, true).unwrap_or_else(|| cr.clone()) } else { ascii_lf.clone() };
                finders = [lf, cr, ascii_lf, ascii_cr];
                mode = if cr_differs { Mode::FindersByCr } else { Mode::Finder };
                let text = required_text(&h);
                if !text.is_empty() {
                    let shown: String = text.iter().map(|b| format!("\\x{:02X}", b)).collect();
                    required = regex::bytes::Regex::new(&format!("(?-u:{})", shown)).ok();
                }
            }
            _ => {}
        }
    }
    // Plain text without line breaks lies within one line wherever it
    // stands, and "\r" never ends one of its matches early.
    let mut plain = None;
    if !use_regex && mode != Mode::NoLine && !query.contains(&['\n', '\r'][..]) {
        let flags = if case_sensitive { "" } else { "(?i)" };
        plain = regex::bytes::RegexBuilder::new(&format!("{}{}", flags, regex_syntax::escape(query)))
            .size_limit(SIZE_LIMIT)
            .dfa_size_limit(DFA_SIZE_LIMIT)
            .build()
            .ok();
        if plain.is_some() {
            mode = Mode::Plain;
        }
    }
    Built::Matcher(Matcher {
        id: NEXT_ID.fetch_add(1, Ordering::Relaxed),
        line,
        line_after,
        finders,
        plain,
        required,
        whole_word,
        mode,
    })
}

// ---- plain text ---------------------------------------------------------------

fn char_at(t: &[u8], p: usize) -> Option<char> {
    let b = *t.get(p)?;
    let n = match b {
        0x00..=0x7F => return Some(b as char),
        0xC0..=0xDF => 2,
        0xE0..=0xEF => 3,
        0xF0..=0xF7 => 4,
        _ => return None,
    };
    std::str::from_utf8(t.get(p..p + n)?).ok()?.chars().next()
}

fn char_before(t: &[u8], p: usize) -> Option<char> {
    if p == 0 || p > t.len() {
        return None;
    }
    let mut s = p - 1;
    while s > 0 && p - s < 4 && (t[s] & 0xC0) == 0x80 {
        s -= 1;
    }
    std::str::from_utf8(&t[s..p]).ok()?.chars().next()
}

fn is_word(c: Option<char>) -> bool {
    match c {
        None => false,
        Some(c) if c.is_ascii() => c.is_ascii_alphanumeric() || c == '_',
        Some(c) => regex_syntax::is_word_character(c),
    }
}

// The Unicode word boundary, as the line pattern's "\b" sees it: a line
// break or a lone "\r" beside the position is not a word character either.
fn at_word_boundary(t: &[u8], p: usize) -> bool {
    is_word(char_before(t, p)) != is_word(char_at(t, p))
}

// Every plain-text match of `t` from its start, left to right without
// overlaps, as the line pattern's find-all gives them line by line.
fn plain_matches(finder: &regex::bytes::Regex, whole_word: bool, t: &[u8], out: &mut [usize], cap: usize) -> usize {
    let mut n = 0;
    let mut at = 0;
    while n < cap && at <= t.len() {
        let (s, e) = match finder.find_at(t, at) {
            Some(m) => (m.start(), m.end()),
            None => break,
        };
        if s == e {
            break; // a query is never empty
        }
        if whole_word && !(at_word_boundary(t, s) && at_word_boundary(t, e)) {
            // Each start holds at most one occurrence: the next may overlap this one.
            at = s + char_at(t, s).map_or(1, char::len_utf8);
            continue;
        }
        out[2 * n] = s;
        out[2 * n + 1] = e;
        n += 1;
        at = e;
    }
    n
}

// The finder's first match from `from` (a line start), tried only on the
// lines that hold the required text. Where that text stands on most lines
// the finder alone is faster, and takes over.
fn next_line_holding(finder: &regex::bytes::Regex, required: &regex::bytes::Regex, t: &[u8], from: usize) -> Option<usize> {
    const MISSES_BEFORE_CHECK: usize = 32;
    const BYTES_PER_MISS: usize = 256;
    let start = from;
    let mut from = from;
    let mut misses = 0;
    loop {
        let at = required.find_at(t, from)?.start();
        let line_start = t[from..at].iter().rposition(|&b| b == b'\n').map_or(from, |p| from + p + 1);
        let line_end = t[at..].iter().position(|&b| b == b'\n').map_or(t.len(), |p| at + p);
        // A finder match never spans a line break: the line alone tells.
        if let Some(end) = finder.shortest_match_at(&t[..line_end], line_start) {
            return Some(end);
        }
        from = line_end + 1;
        if from >= t.len() {
            return None;
        }
        misses += 1;
        if misses >= MISSES_BEFORE_CHECK && (from - start) / misses < BYTES_PER_MISS {
            return finder.shortest_match_at(t, from);
        }
    }
}

// ---- the C interface --------------------------------------------------------

pub struct QmEngine {
    matcher: Matcher,
}

unsafe fn bytes<'a>(p: *const u8, len: usize) -> &'a [u8] {
    if len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(p, len)
    }
}

fn to_c_error(message: String, out: *mut *mut u8, out_len: *mut usize) {
    let mut b = message.into_bytes().into_boxed_slice();
    unsafe {
        *out_len = b.len();
        *out = b.as_mut_ptr();
    }
    std::mem::forget(b);
}

/// Compiles a query. On success returns the engine; on failure returns null
/// and hands over the message (free it with qm_engine_free_message).
#[no_mangle]
pub extern "C" fn qm_engine_build(
    query: *const u8,
    query_len: usize,
    case_sensitive: bool,
    whole_word: bool,
    use_regex: bool,
    message: *mut *mut u8,
    message_len: *mut usize,
) -> *mut QmEngine {
    let q = unsafe { bytes(query, query_len) };
    let q = match std::str::from_utf8(q) {
        Ok(q) => q,
        Err(_) => {
            to_c_error("regex parse error:\n    the pattern is not valid UTF-8".to_string(), message, message_len);
            return std::ptr::null_mut();
        }
    };
    let built = catch_unwind(|| build(q, case_sensitive, whole_word, use_regex));
    match built {
        Ok(Built::Matcher(matcher)) => Box::into_raw(Box::new(QmEngine { matcher })),
        Ok(Built::Error(e)) => {
            to_c_error(e, message, message_len);
            std::ptr::null_mut()
        }
        Err(_) => {
            to_c_error("regex parse error:\n    the engine failed on this pattern".to_string(), message, message_len);
            std::ptr::null_mut()
        }
    }
}

#[no_mangle]
pub extern "C" fn qm_engine_free(engine: *mut QmEngine) {
    if !engine.is_null() {
        unsafe { drop(Box::from_raw(engine)) };
    }
}

#[no_mangle]
pub extern "C" fn qm_engine_free_message(message: *mut u8, len: usize) {
    if !message.is_null() {
        unsafe { drop(Box::from_raw(std::ptr::slice_from_raw_parts_mut(message, len))) };
    }
}

/// 0: every line must be tried; 1: qm_engine_next_line finds them; 2: the
/// same, told whether the text holds a "\r"; 3: no line can hold a match.
#[no_mangle]
pub extern "C" fn qm_engine_mode(engine: *const QmEngine) -> u8 {
    unsafe { (*engine).matcher.mode as u8 }
}

/// The end offset of the shortest finder match at or after `from`, or
/// usize::MAX for none. The line that holds that offset may hold a match; no
/// line before it (from `from` on) does. `ascii`: the text is all ASCII.
#[no_mangle]
pub extern "C" fn qm_engine_next_line(
    engine: *const QmEngine,
    text: *const u8,
    len: usize,
    from: usize,
    has_cr: bool,
    ascii: bool,
) -> usize {
    let e = unsafe { &*engine };
    let t = unsafe { bytes(text, len) };
    let found = catch_unwind(AssertUnwindSafe(|| {
        with_local(&e.matcher, |l| match (&l.finders[finder_slot(has_cr, ascii)], &l.required) {
            (Some(f), Some(r)) => next_line_holding(f, r, t, from),
            (Some(f), None) => f.shortest_match_at(t, from),
            (None, _) => None,
        })
    }));
    match found {
        Ok(Some(end)) => end,
        _ => usize::MAX,
    }
}

/// For a Plain engine: the matches of a whole text, up to `cap` start/end
/// pairs into `spans`; returns their number. Text that is not valid UTF-8 may
/// give wrong spans, never unsafe ones.
#[no_mangle]
pub extern "C" fn qm_engine_text_matches(
    engine: *const QmEngine,
    text: *const u8,
    len: usize,
    spans: *mut usize,
    cap: usize,
) -> usize {
    let e = unsafe { &*engine };
    let t = unsafe { bytes(text, len) };
    let out = if cap == 0 { &mut [][..] } else { unsafe { std::slice::from_raw_parts_mut(spans, 2 * cap) } };
    let n = catch_unwind(AssertUnwindSafe(|| {
        with_local(&e.matcher, |local| match &local.plain {
            Some(f) => plain_matches(f, e.matcher.whole_word, t, out, cap),
            None => 0,
        })
    }));
    n.unwrap_or(0)
}

/// The matches of one line (valid UTF-8), left to right as the engine's
/// find-all yields them: up to `cap` start/end pairs into `spans`. Returns
/// their number.
#[no_mangle]
pub extern "C" fn qm_engine_line_matches(
    engine: *const QmEngine,
    line: *const u8,
    len: usize,
    spans: *mut usize,
    cap: usize,
) -> usize {
    let e = unsafe { &*engine };
    let l = unsafe { std::str::from_utf8_unchecked(bytes(line, len)) };
    let n = catch_unwind(AssertUnwindSafe(|| {
        with_local(&e.matcher, |local| {
            // The engine's find-all, with searches inside the line made by the
            // form that sees the text before their start.
            let mut n = 0;
            let mut last_end = 0;
            let mut last_match: Option<usize> = None;
            while n < cap && last_end <= l.len() {
                let engine = match (&local.line_after, last_end) {
                    (Some(after), at) if at > 0 => after,
                    _ => &local.line,
                };
                let (s, e) = match engine.find_at(l, last_end) {
                    Some(m) => (m.start(), m.end()),
                    None => break,
                };
                if s == e {
                    last_end = match l[e..].chars().next() {
                        Some(c) => e + c.len_utf8(),
                        None => e + 1,
                    };
                    if last_match == Some(e) {
                        continue;
                    }
                } else {
                    last_end = e;
                }
                last_match = Some(e);
                unsafe {
                    *spans.add(2 * n) = s;
                    *spans.add(2 * n + 1) = e;
                }
                n += 1;
            }
            n
        })
    }));
    n.unwrap_or(0)
}
