// The launcher's window, splash view, window levels and failure alert in
// GTK 3. This folder is the only place that sees GTK.
#include "host/gtk/gtk_ui.h"

#include <gtk/gtk.h>

#include <cmath>

namespace host {
namespace {

// The window and the content view, held weakly: GTK clears a pointer when
// its widget is finalised, and every operation on a cleared one does nothing.
// Shared by the Ui and the Window and View objects it hands out, so the
// slots outlive every reader.
struct Widgets {
  GtkWidget* window = nullptr;
  GtkWidget* customView = nullptr;

  ~Widgets() {
    if (window)
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    if (customView) {
      g_object_remove_weak_pointer(G_OBJECT(customView), reinterpret_cast<gpointer*>(&customView));
    }
  }

  void watch(GtkWidget* w, GtkWidget** slot) {
    *slot = w;
    if (w) g_object_add_weak_pointer(G_OBJECT(w), reinterpret_cast<gpointer*>(slot));
  }
};

int toPixels(double points) { return static_cast<int>(std::lround(points)); }

class GtkMainWindow : public Window {
 public:
  explicit GtkMainWindow(std::shared_ptr<Widgets> widgets) : widgets_(std::move(widgets)) {}

  void setLevel(WindowLevel level) override {
    if (!widgets_->window) return;
    // Floating means kept above other applications' ordinary windows; the
    // window manager carries the hint out.
    gtk_window_set_keep_above(GTK_WINDOW(widgets_->window), level == WindowLevel::Floating);
  }

 private:
  std::shared_ptr<Widgets> widgets_;
};

class GtkCustomView : public View {
 public:
  explicit GtkCustomView(std::shared_ptr<Widgets> widgets) : widgets_(std::move(widgets)) {}

  void addImageView(const Rect& frame, const std::optional<std::string>& imagePath) override {
    if (!widgets_->customView) return;
    int width = toPixels(frame.width), height = toPixels(frame.height);
    GtkWidget* image = nullptr;
    if (imagePath && width > 0 && height > 0) {
      // Stretched on each axis on its own: the aspect ratio is not kept.
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_file_at_scale(imagePath->c_str(), width, height, FALSE, nullptr);
      if (pixbuf) {
        image = gtk_image_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
      }
    }
    // A missing or unreadable picture still gets its (empty) view.
    if (!image) image = gtk_image_new();
    gtk_widget_set_size_request(image, width, height);
    gtk_fixed_put(GTK_FIXED(widgets_->customView), image, toPixels(frame.x), toPixels(frame.y));
    gtk_widget_show(image);
  }

 private:
  std::shared_ptr<Widgets> widgets_;
};

// The alert's icon at the size an alert shows it; the platform's warning
// icon when the picture is missing or unreadable.
GtkWidget* alertIcon(const std::optional<std::string>& iconPath) {
  if (iconPath) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(iconPath->c_str(), 64, 64, TRUE, nullptr);
    if (pixbuf) {
      GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
      g_object_unref(pixbuf);
      return image;
    }
  }
  return gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG);
}

GtkWidget* alertLabel(const std::string& text, bool bold) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (bold) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
  }
  return label;
}

class GtkUi : public Ui {
 public:
  GtkUi(const std::shared_ptr<Widgets>& widgets)
      : widgets_(widgets),
        window_(std::make_shared<GtkMainWindow>(widgets)),
        view_(std::make_shared<GtkCustomView>(widgets)) {}

  std::shared_ptr<Window> mainWindow() override { return window_; }
  std::shared_ptr<View> customView() override { return view_; }

  void runModal(const Alert& alert) override {
    GtkWidget* dialog = gtk_dialog_new();
    GtkWindow* dialogWindow = GTK_WINDOW(dialog);
    gtk_window_set_title(dialogWindow, "");
    gtk_window_set_role(dialogWindow, "alert");
    gtk_window_set_modal(dialogWindow, TRUE);
    gtk_window_set_resizable(dialogWindow, FALSE);
    if (widgets_->window) {
      gtk_window_set_transient_for(dialogWindow, GTK_WINDOW(widgets_->window));
      gtk_window_set_position(dialogWindow, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
      gtk_window_set_position(dialogWindow, GTK_WIN_POS_CENTER);
    }

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 12);
    GtkWidget* icon = alertIcon(alert.iconPath);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(texts), alertLabel(alert.messageText, true), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), alertLabel(alert.informativeText, false), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE,
                       0);

    // The first button is the default one, so Return presses it.
    GtkWidget* first = nullptr;
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(),
                                                static_cast<int>(1000 + i));
      if (!first) first = button;
    }
    if (first) {
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1000);
      gtk_widget_set_can_default(first, TRUE);
      gtk_widget_grab_default(first);
      gtk_widget_grab_focus(first);
    }
    gtk_widget_show_all(dialog);
    // A nested loop on the default context: main-queue items queued before
    // this point would run inside it, which is why start-up queues nothing
    // before it shows the alert.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

 private:
  std::shared_ptr<Widgets> widgets_;
  std::shared_ptr<Window> window_;
  std::shared_ptr<View> view_;
};

// The window resource, or a window of the same shape when the resource is
// missing or damaged (the launcher still has somewhere to show its splash).
GtkWidget* loadMainWindow(Bundle& bundle, Log& log, GtkWidget** customView) {
  std::optional<std::string> path = bundle.pathForResource("MainWindow", std::string("ui"));
  if (path) {
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    if (gtk_builder_add_from_file(builder, path->c_str(), &error)) {
      GObject* window = gtk_builder_get_object(builder, "window");
      GObject* view = gtk_builder_get_object(builder, "customView");
      if (window && GTK_IS_WINDOW(window) && view && GTK_IS_FIXED(view)) {
        // GTK owns toplevel windows: the window outlives the builder.
        g_object_unref(builder);
        *customView = GTK_WIDGET(view);
        return GTK_WIDGET(window);
      }
      log.nslog("MainWindow.ui has no window \"window\" holding a GtkFixed \"customView\"");
    } else {
      log.nslog(std::string("MainWindow.ui: ") + (error ? error->message : "unreadable"));
      g_clear_error(&error);
    }
    g_object_unref(builder);
  } else {
    log.nslog("MainWindow.ui is missing");
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Start");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, 595, 313);
  gtk_container_add(GTK_CONTAINER(window), fixed);
  *customView = fixed;
  return window;
}

}  // namespace

std::unique_ptr<Ui> makeGtkUi(int* argc, char*** argv, Bundle& bundle, Log& log) {
  // GTK without OpenGL starts in well under half the time and memory; a
  // user's own setting wins.
  g_setenv("GDK_GL", "disable", FALSE);
  // GTK 3 can keep a window above others on X11 (XWayland included), not on
  // Wayland itself.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(argc, argv)) return nullptr;

  auto widgets = std::make_shared<Widgets>();
  GtkWidget* view = nullptr;
  GtkWidget* window = loadMainWindow(bundle, log, &view);
  widgets->watch(window, &widgets->window);
  widgets->watch(view, &widgets->customView);
  // Closing the window hides it; the launcher carries on to its own end.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  gtk_widget_show_all(window);
  return std::make_unique<GtkUi>(widgets);
}

}  // namespace host
