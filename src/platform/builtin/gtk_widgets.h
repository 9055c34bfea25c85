#pragma once
// GTK side of the built-in sets, shared by the menu and tray sets.
#include <gtk/gtk.h>

#include <memory>

#include "platform/builtin/builtin.h"

namespace platform {

// A GTK menu for `menu`; activating an entry emits "menu-event" with the
// entry's id to every page. The reference is floating.
GtkWidget* build_popup_menu(const AppHandle& app, const std::shared_ptr<MenuNode>& menu);

GdkPixbuf* pixbuf_of(const ImageResource& image);

}  // namespace platform
