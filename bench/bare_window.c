// bare_window PICTURE: the reference for the launcher's start-up with a
// display: a bare GTK 3 window the launcher's size (595 x 313) showing
// PICTURE stretched to it, started the way the launcher starts GTK
// (GDK_GL=disable unless set, X11 first).
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  g_setenv("GDK_GL", "disable", FALSE);
  gdk_set_allowed_backends("x11,*");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Start");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, 595, 313);
  gtk_container_add(GTK_CONTAINER(window), fixed);
  GdkPixbuf* pixbuf =
      argc > 1 ? gdk_pixbuf_new_from_file_at_scale(argv[1], 595, 313, FALSE, NULL) : NULL;
  GtkWidget* image = pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : gtk_image_new();
  gtk_widget_set_size_request(image, 595, 313);
  gtk_fixed_put(GTK_FIXED(fixed), image, 0, 0);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
