// A window's native facts for docking other programs' windows over it. Kept
// apart (and last in its unity batch) because the X11 backend's header brings
// Xlib's macros. The platform's X11 header comes first: it takes Xlib in and
// drops Xlib's Status macro, and Xlib's include guard keeps it out of gdkx.h.
#include "platform/x11_connection.h"

#include <gtk/gtk.h>

#include "framework/gtk/gtk_host.h"
#include "framework/gtk/gtk_host_impl.h"

#include <gdk/gdkx.h>

namespace qm::fw {

Result<NativeWindowFacts> GtkHost::native_window(const std::string& label) {
  GtkWindowRec* rec = impl_->find(label);
  if (!rec) return fail("no window with label `" + label + "`");
  NativeWindowFacts facts;
  GdkWindow* gdk_window = gtk_widget_get_window(rec->window);
  // Not realised yet, or another backend (Wayland): nothing to dock against.
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return facts;
  facts.x11_window = gdk_x11_window_get_xid(gdk_window);
  facts.scale = gtk_widget_get_scale_factor(rec->window);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
  // The page's own widget may sit below a title bar drawn by the client.
  int view_x = 0, view_y = 0;
  if (rec->view) gtk_widget_translate_coordinates(GTK_WIDGET(rec->view), rec->window, 0, 0, &view_x, &view_y);
  facts.client_x = static_cast<int64_t>(origin_x + view_x) * facts.scale;
  facts.client_y = static_cast<int64_t>(origin_y + view_y) * facts.scale;
  facts.iconified = (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return facts;
}

}  // namespace qm::fw
