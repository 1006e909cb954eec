/*
 * Shows the key manager's tray icon and menu, and sends balloons wherever the desktop can show
 * them. The constructor builds the menu once. Add picks the route: a QSystemTrayIcon when a tray
 * exists, otherwise the notification service if the session bus has it, otherwise the log. Until
 * Add runs, the route stays Log. Balloon hands its text to ShowBalloon on the tray's own thread,
 * and ShowBalloon follows that route.
 */
#include "app/tray/desktop_tray.h"

#include "app/update/update_file_info.h"
#include "foundation/support/trace.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>

namespace tessmoor::app {
namespace {

constexpr const char* kTag = "CVELKApplication::ShowIconNotify";
constexpr const char* kNotifyService = "org.freedesktop.Notifications";

QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// A 32×32 transparent image with a rounded blue square, and on it a yellow key made of a filled
// circle, a shaft bar and a tooth bar.
QIcon KeyManagerIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1F, 0x5F, 0xA8));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(2, 2, 28, 28, 6, 6);
  p.setBrush(QColor(0xF2, 0xC1, 0x2E));
  p.drawEllipse(7, 9, 10, 10);
  p.drawRect(15, 12, 12, 4);
  p.drawRect(22, 16, 3, 5);
  return QIcon(pixmap);
}

DesktopTray::DesktopTray(Language language, TrayHandlers handlers)
    : language_(language), handlers_(std::move(handlers)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("202"));
  // Casting a command to TextId finds its text because the TrayCommand values equal
  // ID_MENU_CONFIG, ID_MENU_UPDATE and ID_MENU_EXIT. Each action is named by its number, and a
  // separator precedes Exit.
  for (const TrayCommand command : {kTrayConfig, kTrayUpdate, kTrayExit}) {
    if (command == kTrayExit) menu_->addSeparator();
    QAction* action = menu_->addAction(Q(Text(static_cast<TextId>(command), language_)));
    action->setObjectName(QString::number(command));
    connect(action, &QAction::triggered, this, [this, command] {
      if (handlers_.command) handlers_.command(command);
    });
  }
}

DesktopTray::~DesktopTray() { Remove(); }

bool DesktopTray::Add(std::u16string_view tip) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    // The icon is made once, so a repeated Add only updates the tip and shows the icon again.
    if (!icon_) {
      icon_ = new QSystemTrayIcon(KeyManagerIcon(), this);
      icon_->setContextMenu(menu_.get());
      connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && handlers_.activated) handlers_.activated();
      });
    }
    icon_->setToolTip(Q(tip));
    icon_->show();
    route_ = BalloonRoute::Tray;
    return true;
  }
  // Without a tray, notifications are used only when the bus is connected and the service name is
  // registered. Either way Add returns false.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  const bool notifications = bus.isConnected() && bus.interface() != nullptr &&
                             bus.interface()->isServiceRegistered(QString::fromLatin1(kNotifyService)).value();
  route_ = notifications ? BalloonRoute::Notifications : BalloonRoute::Log;
  KM_TRACE(kTag, "No system tray; balloons go to %s", notifications ? "the notification service" : "the log");
  return false;
}

void DesktopTray::Balloon(std::u16string_view text, std::u16string_view title) {
  // The views are copied into QStrings before any queuing, so the queued call no longer needs the
  // caller's buffers. Calls from other threads are queued to the tray's thread.
  const QString t = Q(text), h = Q(title);
  if (QThread::currentThread() == thread()) {
    ShowBalloon(t, h);
  } else {
    QMetaObject::invokeMethod(this, [this, t, h] { ShowBalloon(t, h); }, Qt::QueuedConnection);
  }
}

void DesktopTray::ShowBalloon(const QString& text, const QString& title) {
  if (route_ == BalloonRoute::Tray && icon_) {
    icon_->showMessage(title, text, QSystemTrayIcon::NoIcon, 1000);
    return;
  }
  // A failed D-Bus call falls through to the log, so a balloon is never dropped without a trace.
  if (route_ == BalloonRoute::Notifications && Notify(text, title)) return;
  KM_TRACE(kTag, "Balloon: %s %s", title.toUtf8().constData(), text.toUtf8().constData());
}

bool DesktopTray::Notify(const QString& text, const QString& title) {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kNotifyService),
                                                     QStringLiteral("/org/freedesktop/Notifications"),
                                                     QString::fromLatin1(kNotifyService), QStringLiteral("Notify"));
  // The arguments are, in order: app name, replaces id 0, no icon, summary, body, no actions, no
  // hints and a 1000 ms timeout. An empty title uses the tray tip as the summary.
  const QString summary = title.isEmpty() ? Q(Text(IDS_TRAY_TIP, language_)) : title;
  call << QStringLiteral("tessmoor") << 0u << QString() << summary << text << QStringList() << QVariantMap()
       << 1000;
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

void DesktopTray::Remove() {
  // Deleting the icon nulls the QPointer, so a second Remove (as in the destructor) does nothing
  // and a later Add makes a new icon.
  if (icon_) {
    icon_->hide();
    delete icon_;
  }
}

}  // namespace tessmoor::app
