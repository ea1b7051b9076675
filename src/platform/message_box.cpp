/*
 * Shows a modal GTK error dialog in a nested main loop and destroys it once answered.
 */
#include "platform/message_box.h"

#include <gtk/gtk.h>

namespace kw::platform {

void show_error_box(const std::string& caption, const std::string& text) {
  // The text is an argument of "%s", so a percent sign in it stays literal.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kw::platform
