// quillmere-fake-tray: a stand-in for a desktop's tray on the session bus,
// for the window tests. It owns org.kde.StatusNotifierWatcher, records the
// items that register, reads their menus and clicks their entries on request.
//   quillmere-fake-tray <control fifo> <program> <args>...
// Once it owns its name it starts the program (which inherits standard input,
// output and error) and ends with the program's exit code. Lines read from the
// fifo: "click <label>" activates the menu entry with that label of the last
// registered item. What it sees goes to standard output as JSON lines:
//   {"tray":"registered","labels":[...]}  an item registered (its menu's labels)
//   {"tray":"status","status":"Passive"}  an item's status changed
//   {"tray":"clicked","label":"..."}      a requested click was sent
//   {"tray":"refused"}                     a registration was refused on purpose
// With QM_FAKE_TRAY_REFUSE=<n> in its environment it refuses the first n
// registrations, as a tray host that is not ready yet would.
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// Acts as the tray on the session bus, driven by one GLib main loop that main starts. Owning the
// watcher name launches the program under test; its registration call makes the tray read the
// item's menu over the bus and print the labels. Lines from the fifo become clicks on the item
// registered last, and the child's exit ends the loop and supplies the exit code. The callbacks
// share the global state without a lock because they all run on the loop's thread.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

struct Item {
  // The caller's name as the bus reports it, not the one passed in the registration.
  std::string bus_name;
  std::string path;
  std::string menu_path;
  std::vector<std::pair<int, std::string>> entries;  // dbusmenu id -> label
};

struct State {
  GDBusConnection* bus = nullptr;
  std::vector<std::string> registered;
  Item last;
  // Points into argv, whose closing null also ends this list.
  char** program = nullptr;
  GPid child = 0;
  GMainLoop* loop = nullptr;
  // Stays 1 unless the child is seen to exit, so a failed launch or a lost name ends in failure.
  int exit_code = 1;
  // Holds the start of a line whose newline has not been read yet.
  std::string fifo_buffer;
  int refuse = 0;
} state;

void emit_line(const nlohmann::json& j) {
  std::printf("%s\n", j.dump().c_str());
  // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
  // the line in time.
  std::fflush(stdout);
}

// The item's menu: its path from the item, then the labels of the top level.
void read_menu(Item& item) {
  // Shared by both calls below: GLib wants it null on entry, and the first call either leaves it
  // so or ends the function.
  GError* error = nullptr;
  GVariant* menu = g_dbus_connection_call_sync(
      state.bus, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!menu) {
    emit_line({{"tray", "error"}, {"what", error ? error->message : "no menu"}});
    if (error) g_error_free(error);
    return;
  }
  GVariant* inner = nullptr;
  g_variant_get(menu, "(v)", &inner);
  // The string belongs to the variant, so it is copied before the release below.
  item.menu_path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(menu);

  // An empty property list asks dbusmenu for all properties.
  const gchar* no_props[] = {nullptr};
  GVariant* layout = g_dbus_connection_call_sync(
      state.bus, item.bus_name.c_str(), item.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (!layout) {
    emit_line({{"tray", "error"}, {"what", error ? error->message : "no layout"}});
    if (error) g_error_free(error);
    return;
  }
  // The reply is a revision followed by the root node, and a node is id, properties, children;
  // hence index 1 here and 2 below.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  // Cleared only after both calls succeeded, so a failed read keeps the entries known before.
  item.entries.clear();
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children arrive as an array of variants, so each one has to be unboxed before its fields can
    // be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // Both lookups borrow pointers into the properties, which must stay alive until the entry has
    // been stored.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    // An entry without a label shows its type instead, so a type of "separator" is listed as
    // "<separator>"; with neither, the label is empty.
    item.entries.emplace_back(id, label ? label : (type ? std::string("<") + type + ">" : std::string()));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
}

void on_item_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
                    gpointer) {
  if (g_strcmp0(signal, "NewStatus") != 0) return;
  const gchar* status = nullptr;
  g_variant_get(params, "(&s)", &status);
  emit_line({{"tray", "status"}, {"status", status ? status : ""}});
}

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  // Each refusal uses up one count and records nothing: with 2, the first two registrations fail
  // and the third goes through.
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0 && state.refuse > 0) {
    --state.refuse;
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not ready");
    emit_line({{"tray", "refused"}});
    return;
  }
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    Item item;
    item.bus_name = sender;
    // An item may pass an object path or a bus name. "/a/b" is used as the path; anything else
    // means the default path on the caller's connection.
    item.path = service && service[0] == '/' ? service : "/StatusNotifierItem";
    // The answer goes out before the menu is read, since the item may be blocked waiting for it
    // and could not serve the calls made back to it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Subscribed before the menu is read, so a status change during that read is still reported.
    g_dbus_connection_signal_subscribe(state.bus, sender, "org.kde.StatusNotifierItem", "NewStatus", item.path.c_str(),
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_item_signal, nullptr, nullptr);
    read_menu(item);
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& [id, label] : item.entries) labels.push_back(label);
    emit_line({{"tray", "registered"}, {"labels", labels}});
    state.registered.push_back(item.bus_name + item.path);
    state.last = item;
    return;
  }
  // Other watcher methods, such as registering a host, get an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError**, gpointer) {
  // Reports a host although none has to register, so that items see a tray able to show them.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The remaining readable property is the list of registered items, each written as bus name
  // followed by path.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& r : state.registered) g_variant_builder_add(&b, "s", r.c_str());
  return g_variant_builder_end(&b);
}

void click(const std::string& label) {
  read_menu(state.last);  // the menu may have been rebuilt
  for (const auto& [id, l] : state.last.entries) {
    // The first entry with exactly this label is used if several share it.
    if (l != label) continue;
    // Sent without waiting for a reply, so the line printed next says the click was sent, not that
    // the item handled it.
    g_dbus_connection_call(state.bus, state.last.bus_name.c_str(), state.last.menu_path.c_str(),
                           "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
    emit_line({{"tray", "clicked"}, {"label", label}});
    return;
  }
  emit_line({{"tray", "error"}, {"what", "no entry " + label}});
}

gboolean on_fifo(gint fd, GIOCondition, gpointer) {
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  // Returning this value drops the watch, so no further commands are read after a failed or empty
  // read.
  if (n <= 0) return G_SOURCE_REMOVE;
  state.fifo_buffer.append(buf, size_t(n));
  // One read can hold several lines or part of one: "click Qu" waits in the buffer until "it\n"
  // arrives, then "Quit" is clicked.
  for (size_t nl; (nl = state.fifo_buffer.find('\n')) != std::string::npos;) {
    std::string line = state.fifo_buffer.substr(0, nl);
    state.fifo_buffer.erase(0, nl + 1);
    // Six is the length of "click " with its space; lines that start differently are ignored.
    if (line.rfind("click ", 0) == 0) click(line.substr(6));
  }
  return G_SOURCE_CONTINUE;
}

void on_child_exit(GPid, gint status, gpointer) {
  // A child killed by a signal has no exit code of its own and counts as 1.
  state.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  g_main_loop_quit(state.loop);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) {
  GError* error = nullptr;
  // Started only now, so the program's first registration finds the watcher. GLib must not reap
  // the child, or the watch added below could not collect its status.
  if (!g_spawn_async(nullptr, state.program, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                     nullptr, &state.child, &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", state.program[0], error->message);
    g_main_loop_quit(state.loop);
    return;
  }
  g_child_watch_add(state.child, on_child_exit, nullptr);
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
  // Also reached when another tray already owns the name, as no replacement is requested.
  std::fprintf(stderr, "could not own org.kde.StatusNotifierWatcher\n");
  g_main_loop_quit(state.loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quillmere-fake-tray <control fifo> <program> <args>...\n");
    return 2;
  }
  state.program = argv + 2;
  // Text that is not a number counts as 0, so nothing is refused.
  if (const char* refuse = std::getenv("QM_FAKE_TRAY_REFUSE")) state.refuse = std::atoi(refuse);
  state.loop = g_main_loop_new(nullptr, FALSE);
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state.bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  // The fifo is opened read-write so that it never reports end of file while the test has not opened it yet.
  int fifo = open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo < 0) {
    std::perror("fifo");
    return 1;
  }
  g_unix_fd_add(fifo, G_IO_IN, on_fifo, nullptr);

  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_property, nullptr, {}};
  // The object is exported before the name is requested, so whoever sees the name can call it at
  // once.
  g_dbus_connection_register_object(state.bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(state.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_name_acquired, on_name_lost, nullptr, nullptr);
  g_main_loop_run(state.loop);
  return state.exit_code;
}
