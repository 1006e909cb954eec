// The tray on the desktop: QSystemTrayIcon with the menu and balloons when
// the desktop has a tray; where it has none, balloons go to the desktop's
// notification service (org.freedesktop.Notifications over the session
// bus), and where that is missing too, only to the log. Made and removed on
// the GUI thread; Balloon may be called from any thread.
#ifndef TESSMOOR_APP_TRAY_DESKTOP_TRAY_H
#define TESSMOOR_APP_TRAY_DESKTOP_TRAY_H

#include "app/texts/km_texts.h"
#include "app/tray/tray.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tessmoor::app {

// Where balloons go.
enum class BalloonRoute { Tray, Notifications, Log };

class DesktopTray : public QObject, public Tray {
 public:
  DesktopTray(Language language, TrayHandlers handlers);
  ~DesktopTray() override;

  bool Add(std::u16string_view tip) override;
  void Balloon(std::u16string_view text, std::u16string_view title) override;
  void Remove() override;

  BalloonRoute route() const { return route_; }
  // The menu (for the screenshots and tests).
  QMenu* menu() const { return menu_.get(); }

 private:
  void ShowBalloon(const QString& text, const QString& title);
  bool Notify(const QString& text, const QString& title);

  Language language_;
  TrayHandlers handlers_;
  std::unique_ptr<QMenu> menu_;
  QPointer<QSystemTrayIcon> icon_;
  BalloonRoute route_ = BalloonRoute::Log;
};

// Icon 104: the key manager's icon, drawn (a key on a square).
QIcon KeyManagerIcon();

}  // namespace tessmoor::app

#endif
