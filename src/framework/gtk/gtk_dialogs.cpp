// Native dialogs, never run modally in a nested loop: each is shown and its
// answer arrives through its "response" signal on the main thread.
#include <memory>

#include "framework/gtk/gtk_host_impl.h"

namespace qm::fw {
namespace {

// Answered when the dialog goes away, also when its parent window takes it along.
struct MessageDialogState {
  std::move_only_function<void(bool)> done;
  // Stays false unless OK is chosen, so Cancel, closing the dialog and losing the parent window
  // all report false.
  bool ok = false;
};

// Only records the answer; destroying the dialog then runs on_message_destroy, which reports it.
// The order matters, because the state is freed during the destroy call.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<MessageDialogState*>(data)->ok = response == GTK_RESPONSE_OK;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Takes ownership of the state, so it is freed once done has run. Reporting from here rather than
// from the response covers a dialog that goes away unanswered.
void on_message_destroy(GtkWidget*, gpointer data) {
  std::unique_ptr<MessageDialogState> state(static_cast<MessageDialogState*>(data));
  state->done(state->ok);
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Allocated by show_file_dialog and owned by on_file_response from the moment the answer arrives.
struct FileDialogState {
  bool save = false;
  std::move_only_function<void(std::optional<std::vector<std::string>>)> done;
};

// Ends the life of both the state and the dialog. A response other than accept leaves paths empty,
// which callers read as cancelled.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialogState> state(static_cast<FileDialogState*>(data));
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // GTK hands over both the names and the list, so each name is copied and freed here and the
      // list cells after the loop.
      paths->emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // Gives up the reference that show_file_dialog got when it created the dialog; the paths are
  // already copied, so done doesn't need it.
  g_object_unref(dialog);
  state->done(std::move(paths));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png", while "*" stays as it is
    // and matches every file.
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

void show_file_dialog(GtkHost::Impl& impl, const FileDialogOptions& options, bool save,
                      std::move_only_function<void(std::optional<std::vector<std::string>>)> done) {
  // save wins over options.directory, which counts only when opening.
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                                             parent_window(impl, options.parent), action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Choosing several files makes no sense for a save, so the option is masked there whatever the
  // caller set.
  gtk_file_chooser_set_select_multiple(chooser, !save && options.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (options.default_path && !options.default_path->empty()) {
    const std::string& path = *options.default_path;
    // An existing folder is opened as the starting place in every mode. Any other path is split
    // for a save, or preselected as a file for an open.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      // "/home/me/notes.txt" gives the folder "/home/me" and the name "notes.txt". The name is
      // suggested even when the folder does not exist.
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  // A signal carries only a plain pointer, so ownership is let go here and taken back in
  // on_file_response.
  auto* state = new FileDialogState{save, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}
}  // namespace

void GtkHost::message_dialog(MessageDialogOptions options, std::move_only_function<void(bool)> done) {
  GtkWindow* parent = parent_window(*impl_, options.parent);
  bool question = options.cancel_label.has_value();
  // The "%s" keeps percent signs in the message from being read as a format. The dialog starts
  // without buttons because they are added below with the caller's labels, and it is destroyed
  // along with its parent, which still reports through on_message_destroy.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(options.kind), GTK_BUTTONS_NONE, "%s",
                                             options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  // Without a cancel label the dialog has the OK button alone.
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Both handlers share this state; the destroy handler alone frees it, so the response handler
  // must not.
  auto* state = new MessageDialogState{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), state);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroy), state);
  gtk_widget_show(dialog);
}

void GtkHost::open_dialog(FileDialogOptions options,
                          std::move_only_function<void(std::optional<std::vector<std::string>>)> done) {
  show_file_dialog(*impl_, options, false, std::move(done));
}

void GtkHost::save_dialog(FileDialogOptions options, std::move_only_function<void(std::optional<std::string>)> done) {
  // Narrows the list answer to a single path, with nullopt for a cancelled dialog. The lambda is
  // mutable because calling the captured done needs non-const access.
  show_file_dialog(*impl_, options, true,
                   [done = std::move(done)](std::optional<std::vector<std::string>> paths) mutable {
                     if (!paths || paths->empty()) return done(std::nullopt);
                     done(paths->front());
                   });
}

}  // namespace qm::fw
