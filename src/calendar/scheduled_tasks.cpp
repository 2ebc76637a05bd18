/*
 * Reads, checks and writes the task list, a JSON array in one file guarded by a lock file beside
 * it. open_task_store takes the lock, sweeps leftovers, loads and validates the list, and marks
 * runs that were cut short; the lock then lives inside the returned TaskStore. Later changes are
 * made on a copy of the list and handed to save_task_store, which replaces the list in memory only
 * after the write. The same validation serves new input and saved tasks, while the time and folder
 * checks apply to new input alone.
 */
#include "calendar/scheduled_tasks.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <system_error>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "framework/json.h"
#include "platform/fs_at.h"
#include "platform/outside_file.h"

namespace qm::calendar {
namespace fs = std::filesystem;
using fw::json;

namespace {

std::string err_text(const std::error_code& ec) { return os_error_sentence(ec.value()); }
std::string err_text(const Error& e) { return e.os_text(); }

// An optional key that is missing gives a null pointer, while a key holding JSON null gives a
// pointer to that null. Callers have to tell the two apart. The pointer refers into obj and is
// valid only as long as obj is.
Result<const json*> member(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return nullptr;
  }
  return &*it;
}

std::unexpected<Error> bad_type(const char* key, const char* expected) {
  return fail(std::string("invalid type for `") + key + "`, expected " + expected);
}

Result<std::string> text_field(const json& obj, const char* key) {
  const json* v = TRY(member(obj, key, true));
  if (!v->is_string()) return bad_type(key, "a string");
  return v->get<std::string>();
}
Result<uint64_t> u64_field(const json& obj, const char* key) {
  const json* v = TRY(member(obj, key, true));
  // A negative or fractional number such as -1 or 2.5 is refused here, not converted.
  if (!v->is_number_unsigned()) return bad_type(key, "an unsigned integer");
  return v->get<uint64_t>();
}
Result<std::optional<uint64_t>> opt_u64_field(const json& obj, const char* key) {
  const json* v = TRY(member(obj, key, false));
  // A missing key and an explicit null both mean no value.
  if (!v || v->is_null()) return std::optional<uint64_t>{};
  if (!v->is_number_unsigned()) return bad_type(key, "an unsigned integer or null");
  return std::optional<uint64_t>(v->get<uint64_t>());
}
Result<bool> bool_field(const json& obj, const char* key) {
  const json* v = TRY(member(obj, key, true));
  if (!v->is_boolean()) return bad_type(key, "a boolean");
  return v->get<bool>();
}

// Matches the names that save_task_store's temp_pattern produces, so the two must change together.
// For the stem "scheduled-tasks" the length is 15 + 1 + 36 + 4 = 56.
bool is_temp_name(const std::string& name, const std::string& stem) {
  // "<stem>.<36-character uuid>.tmp"
  if (name.size() != stem.size() + 1 + 36 + 4) return false;
  if (name.compare(0, stem.size() + 1, stem + ".") != 0) return false;
  if (name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
  std::string_view id(name.data() + stem.size() + 1, 36);
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at the four UUID positions and lower-case hex digits everywhere else; an
    // upper-case digit makes the name a stranger's file, which is left alone.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A killed process can leave its temporary file behind; only the lock holder may sweep.
void remove_stale_temp_files(const fs::path& store_path) {
  // The sweep is best effort: a failed listing ends it and a failed removal is ignored, and
  // neither stops the store from opening.
  std::error_code ec;
  const std::string stem = store_path.stem().string();
  for (fs::directory_iterator it(store_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_temp_name(name, stem)) continue;
    std::error_code rm;
    // symlink_status looks at the entry itself, so a link with a matching name is not removed, nor
    // is a directory.
    if (it->symlink_status(rm).type() == fs::file_type::regular) fs::remove(it->path(), rm);
  }
}

bool is_status_word(const std::string& s) {
  return s == "scheduled" || s == "running" || s == "succeeded" || s == "failed" || s == "interrupted";
}

}  // namespace

uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Result<TaskInput> read_task_input(const json& value) {
  if (!value.is_object()) return fail("invalid type: expected an object");
  TaskInput in;
  const json* id = TRY(member(value, "id", false));
  // The id may be absent in page input, but open_task_store refuses a saved task without one.
  if (id && !id->is_null()) {
    if (!id->is_string()) return bad_type("id", "a string or null");
    in.id = id->get<std::string>();
  }
  in.title = TRY(text_field(value, "title"));
  in.prompt = TRY(text_field(value, "prompt"));
  in.project_id = TRY(text_field(value, "projectId"));
  in.project_name = TRY(text_field(value, "projectName"));
  in.root_path = TRY(text_field(value, "rootPath"));
  in.agent = TRY(text_field(value, "agent"));
  in.next_at = TRY(u64_field(value, "nextAt"));
  in.interval_minutes = TRY(opt_u64_field(value, "intervalMinutes"));
  return in;
}

Result<Task> read_task(const json& value) {
  Task t;
  // Fills the base part of the record with the input reader, so both forms share one set of key
  // names and type checks.
  static_cast<TaskInput&>(t) = TRY(read_task_input(value));
  t.enabled = TRY(bool_field(value, "enabled"));
  t.requested = TRY(bool_field(value, "requested"));
  t.status = TRY(text_field(value, "status"));
  t.last_run = TRY(opt_u64_field(value, "lastRun"));
  t.output = TRY(text_field(value, "output"));
  const json* ch = TRY(member(value, "changes", false));
  // A missing key leaves changes unset, but null is refused, unlike for lastRun. This fits
  // task_to_json, which leaves the key out when there is no list.
  if (ch) {
    if (!ch->is_array()) return bad_type("changes", "a list of strings");
    std::vector<std::string> lines;
    for (const auto& l : *ch) {
      if (!l.is_string()) return bad_type("changes", "a list of strings");
      lines.push_back(l.get<std::string>());
    }
    t.changes = std::move(lines);
  }
  return t;
}

json task_to_json(const Task& t) {
  json j = json::object();
  j["id"] = t.id ? json(*t.id) : json(nullptr);
  j["title"] = t.title;
  j["prompt"] = t.prompt;
  j["projectId"] = t.project_id;
  j["projectName"] = t.project_name;
  j["rootPath"] = t.root_path;
  j["agent"] = t.agent;
  j["nextAt"] = t.next_at;
  j["intervalMinutes"] = t.interval_minutes ? json(*t.interval_minutes) : json(nullptr);
  j["enabled"] = t.enabled;
  j["requested"] = t.requested;
  j["status"] = t.status;
  j["lastRun"] = t.last_run ? json(*t.last_run) : json(nullptr);
  j["output"] = t.output;
  // An absent list means the changes are unknown; an empty array means that nothing changed.
  if (t.changes) j["changes"] = *t.changes;
  return j;
}

json tasks_to_json(const std::vector<Task>& tasks) {
  json a = json::array();
  for (const auto& t : tasks) a.push_back(task_to_json(t));
  return a;
}

std::string tasks_file_text(const std::vector<Task>& tasks) { return tasks_to_json(tasks).dump(2); }

// Lengths are in bytes and nothing is trimmed here, so check_task_schedule trims first.
// open_task_store applies these rules to each saved task too, so tightening one can make an
// existing store fail to open.
Status validate_task_input(const TaskInput& in) {
  if (in.title.empty() || in.title.size() > 200 || in.prompt.empty() || in.prompt.size() > 20000)
    return fail("A title (up to 200 bytes) and instructions (up to 20,000 bytes) are required.");
  if (in.project_id.empty() || in.project_id.size() > 100 || in.project_name.size() > 200)
    return fail("Choose a project.");
  if (in.agent != "quillmere" && in.agent != "codex" && in.agent != "gemini") return fail("Choose a supported agent.");
  if (in.interval_minutes && (*in.interval_minutes < 1 || *in.interval_minutes > kMaxIntervalMinutes))
    return fail("The interval must be between 1 and 525,600 minutes.");
  if (in.next_at >= kTimeCeiling || in.root_path.empty() || in.root_path[0] != '/')
    return fail("Invalid scheduled time or project folder.");
  return {};
}

Status check_task_schedule(TaskInput& in, uint64_t now) {
  in.title = std::string(trim_unicode_white_space(in.title));
  in.prompt = std::string(trim_unicode_white_space(in.prompt));
  TRY_STATUS(validate_task_input(in));
  // With now = 1000, start times from 1001 to 315361000 pass. Saved tasks skip this test, since
  // their time may have passed while the app was closed.
  if (in.next_at <= now || in.next_at > now + kMaxLeadSeconds) return fail("Choose a future start time within ten years.");
  std::error_code ec;
  // The system call would stop reading at an embedded NUL and check a different, shorter path, so
  // such text is refused first.
  if (in.root_path.find('\0') != std::string::npos || !fs::is_directory(fs::path(in.root_path), ec))
    return fail("The project must have an existing absolute folder path.");
  // Resolves links and ".." now, so the stored path names the real folder.
  fs::path canonical = fs::canonical(fs::path(in.root_path), ec);
  if (ec) return fail(err_text(ec));
  // The path is stored as JSON text, which has to be UTF-8.
  in.root_path = to_lossy_utf8(canonical.native());
  return {};
}

// Marks the task as taken before its run and clears the previous result. The caller saves this
// state, which lets open_task_store recognise a run that never finished.
void claim_task(Task& t, uint64_t now) {
  t.requested = false;
  t.status = "running";
  t.last_run = now;
  t.output.clear();
  t.changes.reset();
  // The next time counts from now, not from the planned time: a 5-minute task claimed at 1000 is
  // next due at 1300, and missed turns are not made up. A task without an interval is switched off
  // after this one run.
  if (t.interval_minutes) t.next_at = now + *t.interval_minutes * 60;
  else t.enabled = false;
}

// The pointer goes into the vector, so adding or removing tasks can invalidate it.
Task* find_task(std::vector<Task>& tasks, std::string_view id) {
  for (auto& t : tasks)
    if (t.id && *t.id == id) return &t;
  return nullptr;
}
const Task* find_task(const std::vector<Task>& tasks, std::string_view id) {
  for (const auto& t : tasks)
    if (t.id && *t.id == id) return &t;
  return nullptr;
}

bool any_task_running(const std::vector<Task>& tasks) {
  for (const auto& t : tasks)
    if (t.status == "running") return true;
  return false;
}

Status save_task_store(TaskStore& store, std::vector<Task> tasks) {
  fs::path dir = store.path.parent_path();
  if (dir.empty()) return fail("Missing scheduler directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(err_text(ec));
  AtomicWriteOptions options;
  // Keep this in step with is_temp_name, or leftovers of killed processes will no longer be swept.
  options.temp_pattern = store.path.stem().string() + ".{uuid}.tmp";
  options.new_mode = 0600;
  options.force_mode = 0600;  // prompts are private
  options.links = LinkPolicy::replace;
  if (auto written = atomic_write_file(store.path, tasks_file_text(tasks), options); !written)
    return fail(err_text(written.error()));
  // The last step on purpose: each earlier return leaves the list in memory equal to the one
  // before the call.
  store.tasks = std::move(tasks);
  return {};
}

// The lock comes before everything that touches the store: the sweep could otherwise delete
// another instance's temporary file in mid-write.
Result<TaskStore> open_task_store(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return fail("Missing scheduler directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(err_text(ec));
  fs::path lock_path = path;
  // For scheduled-tasks.json the lock is scheduled-tasks.lock. It is a separate file because
  // saving replaces the store file, and a lock on the replaced file would no longer guard the new
  // one.
  lock_path.replace_extension("lock");
  auto taken = platform::FileLock::try_exclusive(lock_path);
  // Only a failed open is told as such; any failure to take the lock means another owner.
  if (!taken && !taken.error().call.starts_with("flock")) return fail(err_text(taken.error()));
  if (!taken || !*taken)
    return fail("Scheduled tasks are owned by another Quillmere instance. Close it and reopen this app.");
  // Moving the lock into the store ties it to the store's lifetime.
  TaskStore store{path, std::move(**taken), {}};
  remove_stale_temp_files(path);

  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && static_cast<uint64_t>(st.st_size) > kStoreSizeLimit)
    return fail("The scheduled task store exceeds its size limit.");
  std::string bytes;
  // Only ENOENT means a first start with an empty list. Any other stat failure goes on to the
  // read, so it can be reported instead of being taken for an empty store that the next save would
  // overwrite. No call that may change errno can be put between the stat and this test.
  if (exists || errno != ENOENT) {
    auto read = platform::read_outside_file(path, {.max_bytes = kStoreSizeLimit, .follow_links = false});
    if (!read) return fail("Cannot read scheduled tasks: " + err_text(read.error()));
    bytes = std::move(*read);
    auto parsed = parse_json_strict<json>(bytes);
    if (!parsed) return fail("Cannot read scheduled tasks: " + parsed.error().message);
    if (!parsed->is_array()) return fail("Cannot read scheduled tasks: invalid type: expected a list of tasks");
    if (parsed->size() > kMaxTasks) return fail("Too many saved scheduled tasks.");
    std::vector<Task> tasks;
    // One bad record refuses the whole file; skipping it would lose that task at the next save.
    for (const auto& v : *parsed) {
      auto t = read_task(v);
      if (!t) return fail("Cannot read scheduled tasks: " + t.error().message);
      tasks.push_back(std::move(*t));
    }
    // IDs must be unique because find_task returns the first match, which would leave a second
    // task with the same ID out of reach.
    std::set<std::string> seen;
    for (const auto& t : tasks) {
      TRY_STATUS(validate_task_input(t));
      if (!t.id || t.id->empty() || t.id->size() > 100) return fail("Invalid saved scheduled task ID");
      if (!seen.insert(*t.id).second || !is_status_word(t.status) || t.output.size() > kMaxStoredOutput)
        return fail("Invalid saved scheduled task state.");
    }
    store.tasks = std::move(tasks);
  }

  // Since this process now holds the lock, a task still marked as running belongs to an earlier
  // process. It is switched off so that it does not start again unasked, and the repair has to
  // reach the disk before the store is handed out.
  if (any_task_running(store.tasks)) {
    auto repaired = store.tasks;
    for (auto& t : repaired) {
      if (t.status != "running") continue;
      t.status = "interrupted";
      t.enabled = false;
      t.requested = false;
      t.output = std::string(kInterruptedOutput);
    }
    TRY_STATUS(save_task_store(store, std::move(repaired)));
  }
  return store;
}

}  // namespace qm::calendar
