#pragma once
// Where the site stands, told to systemd for Type=notify (sd_notify); nothing
// happens when the service manager did not ask (no NOTIFY_SOCKET).

namespace qyx::site {

void notify_ready();      // serving: the listener is up and the store open
void notify_reloading();  // a SIGHUP reload begins; notify_ready() when it ends
void notify_stopping();

}  // namespace qyx::site
