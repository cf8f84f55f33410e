/*
 * Defines a GTK container that reports its own size request as both minimum and natural size,
 * without asking its child, and then hands its whole allocation to that child. The class
 * initialiser installs these overrides in the widget's method table.
 */
#include "platform/gtk/exact_box.h"

#include <algorithm>

namespace quimbly::platform::gtk {
namespace {

struct ExactBox {
  GtkBin parent;
};

struct ExactBoxClass {
  GtkBinClass parent_class;
};

// NOLINTNEXTLINE: GObject's type boilerplate
G_DEFINE_TYPE(ExactBox, exact_box, GTK_TYPE_BIN)

void requested_width(GtkWidget* widget, int* minimum, int* natural) {
  // GTK answers -1 for a dimension nobody requested; the clamp below turns that into 0.
  int width = 0;
  gtk_widget_get_size_request(widget, &width, nullptr);
  *minimum = *natural = std::max(width, 0);
}

void requested_height(GtkWidget* widget, int* minimum, int* natural) {
  int height = 0;
  gtk_widget_get_size_request(widget, nullptr, &height);
  *minimum = *natural = std::max(height, 0);
}

void allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child != nullptr && gtk_widget_get_visible(child)) gtk_widget_size_allocate(child, allocation);
}

void exact_box_class_init(ExactBoxClass* type) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
  widget->get_preferred_width = requested_width;
  widget->get_preferred_height = requested_height;
  widget->size_allocate = allocate;
}

// With no window of its own, the box shares its parent's coordinates, so the child can take the
// same allocation unchanged.
void exact_box_init(ExactBox* box) { gtk_widget_set_has_window(GTK_WIDGET(box), FALSE); }

}  // namespace

GtkWidget* exact_box_new() { return GTK_WIDGET(g_object_new(exact_box_get_type(), nullptr)); }

}  // namespace quimbly::platform::gtk
