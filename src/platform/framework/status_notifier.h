#pragma once
// A tray icon as a StatusNotifierItem on the session bus, its menu served
// over com.canonical.dbusmenu: what GNOME, KDE and most Wayland panels show.
// Only GLib and GIO; created and driven on the main thread, whose default
// main context delivers the bus's calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class StatusNotifierRequest { Activate, ContextMenu, SecondaryActivate };

struct StatusNotifierEntry {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct StatusNotifierSettings {
  std::string id;
  std::string title;
  std::string tooltip;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  // The same picture at further sizes, offered after the one above.
  struct Pixmap {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
  };
  std::vector<Pixmap> larger;
  std::string icon_name;  // the icon in the installed theme, tried by hosts before the pixmaps
  std::vector<StatusNotifierEntry> menu;
  // A host's Activate, ContextMenu or SecondaryActivate at the screen point it reports.
  std::function<void(StatusNotifierRequest request, int x, int y)> on_request;
  // A click on a menu entry, by the entry's id.
  std::function<void(const std::string& entry_id)> on_entry;
  // Whether a watcher has the item: called once the first answer is known,
  // then whenever it changes (a watcher appears, takes the item, or goes away).
  std::function<void(bool registered)> on_registered;
};

// The icon's pixels as IconPixmap wants them: ARGB32 in network byte order.
std::vector<uint8_t> argb32_network_order(const std::vector<uint8_t>& rgba);

class StatusNotifierItem {
 public:
  // Exports the item and its menu and registers it with the watcher whenever
  // one is on the bus; none when there is no session bus.
  static std::unique_ptr<StatusNotifierItem> start(StatusNotifierSettings settings);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  bool registered() const;

  struct State;

 private:
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
