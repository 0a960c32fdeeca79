/*
 * Turns what the portal page does into changes of the controller's state. Most handlers only set
 * flags or start timers, which the controller's load events and tick act on later, so that an
 * engine event is not held up by the work itself. Login data travels from a posted form into
 * working_username and working_password. A device transfer runs over three calls: BeforeBrowse
 * stores the unit's data, BeforeDownload builds the file path from it, and DownloadUpdated hands
 * the finished download on to ConfigureDevice.
 */
#include "client/portal/page_bridge.h"

#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/portal/certificate_trust.h"
#include "common/log_file.h"
#include "common/text_helpers.h"

#include <QDir>
#include <QFile>

namespace {

// Asked afresh on each event because choosing another server replaces GlobalSettings.version.
bool IsVersion2()
{
    return GlobalSettings.version == QLatin1String("2");
}

// For these two start types the login form supplies the user name and password. For the others the
// working values already set are kept, whatever the form contains.
bool UserFromPage(Tprgstarttype type)
{
    return type == Tpst_NONE || type == Tpst_server;
}

// The text between the first `from` and the next `to` after it; empty when either is missing.
QString Between(const QString &text, const QString &from, const QString &to)
{
    // With "&serial=77&unitname=Lab", from "&serial=" and to "&unitname=" the result is "77".
    const qsizetype start = text.indexOf(from);
    if (start < 0)
        return QString();
    const qsizetype begin = start + from.size();
    // The search for the end starts behind `from`, so an earlier occurrence of `to` does not
    // count.
    const qsizetype end = text.indexOf(to, begin);
    return end < 0 ? QString() : text.mid(begin, end - begin);
}

// The text after the first `prefix`.
QString Rest(const QString &text, const QString &prefix)
{
    // The prefix may stand anywhere in the text, and what precedes it is dropped.
    const qsizetype at = text.indexOf(prefix);
    return at < 0 ? QString() : text.mid(at + prefix.size());
}

// The extension of a suggested download name with its dot, from its last path component only.
QString SuggestedExtension(const QString &suggestedName)
{
    QString name = suggestedName;
    // Both separators count on every platform. Cutting at the last one first keeps a dot in a
    // directory name out of the result: "a.b/conf" has no extension, and "a.b/conf.tar.gz" gives
    // ".gz". The returned part therefore holds no separator.
    const qsizetype slash = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    if (slash >= 0)
        name = name.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot);
}

const QString ConsolePrefix = QStringLiteral("BROWSER: [ConsoleMessage], ");

} // namespace

PageBridge::PageBridge(TForm_Main &main, BridgePeers &peers, BridgeDialogs *dialogs)
    : m_main(main)
    , m_peers(peers)
    , m_dialogs(dialogs)
{
}

// ---- Console commands --------------------------------------------------------------------

void PageBridge::ConsoleMessage(const QString &message)
{
    // The checks are independent and none returns early, so a message runs through all of them.
    // Apart from ORVANE_UPDATE, the commands take effect only with a version 2 server.
    TForm_Main &m = m_main;
    const bool v2 = IsVersion2();

    // This command and ORVANE_CONNECT must be the whole message, in upper or lower case. The
    // others are searched for inside the message and must match in case.
    if (message.compare(QLatin1String("CMD:ORVANE_UPDATE"), Qt::CaseInsensitive) == 0) {
        m.TimerGetSetOrvaneInfo.start();
        LogAdd(ConsolePrefix + QStringLiteral("ORVANE_UPDATE"));
    }

    const QString p1 = QStringLiteral("CMD:ORVANE_P1:");
    if (message.contains(p1) && v2) {
        // The log line stops before the password.
        LogAdd(ConsolePrefix + QStringLiteral("ORVANE_P1 "));
        // Everything after the prefix is the password, colons included. An empty rest leaves the
        // earlier password in place.
        const QString rest = Rest(message, p1);
        if (!rest.isEmpty()) {
            m.working_password = rest;
            LogAdd(ConsolePrefix + QStringLiteral("ORVANE_P1, successful transfered"));
        }
    }

    if (message.compare(QLatin1String("CMD:ORVANE_CONNECT"), Qt::CaseInsensitive) == 0 && v2) {
        // A repeated command while the tunnel is up or being built only leaves a log line.
        if (!m.Connected2VPN_V2 && !m.Connecting2VPN_V2)
            m.TimerConnect2VPN_V2.start();
        LogAdd(ConsolePrefix + QStringLiteral("ORVANE_CONNECT"));
    }

    const QString usbConnect = QStringLiteral("CMD:USB_CONNECT:");
    if (message.contains(usbConnect) && v2) {
        const QString rest = Rest(message, usbConnect);
        if (!rest.isEmpty()) {
            // The first colon splits the rest: "host:1234" gives "host" and "1234", and a rest
            // without a colon is taken as the address with an empty port.
            const qsizetype colon = rest.indexOf(u':');
            m.VUSBoverIP_TMP_IP = colon < 0 ? rest : rest.left(colon);
            m.VUSBoverIP_TMP_PORT = colon < 0 ? QString() : rest.mid(colon + 1);
            const QString line = ConsolePrefix + QStringLiteral("USB_CONNECT, ") + m.VUSBoverIP_TMP_IP +
                                 QLatin1Char(':') + m.VUSBoverIP_TMP_PORT;
            // Either a waiting timer or a connect in progress keeps the timer from being started
            // again.
            if (m.TimerConnectUoIP.isActive() || m.FlagConnectUoIP) {
                LogAdd(line + QStringLiteral(" NOT able to Connect, still another process running"));
            } else {
                m.TimerConnectUoIP.start();
                LogAdd(line);
            }
        }
    }

    const QString usbDisconnect = QStringLiteral("CMD:USB_DISCONNECT:");
    if (message.contains(usbDisconnect) && v2) {
        const QString rest = Rest(message, usbDisconnect);
        if (!rest.isEmpty()) {
            // Split in the same way as for USB_CONNECT, into the same two fields.
            const qsizetype colon = rest.indexOf(u':');
            m.VUSBoverIP_TMP_IP = colon < 0 ? rest : rest.left(colon);
            m.VUSBoverIP_TMP_PORT = colon < 0 ? QString() : rest.mid(colon + 1);
            const QString line = ConsolePrefix + QStringLiteral("USB_DISCONNECT, ") + m.VUSBoverIP_TMP_IP +
                                 QLatin1Char(':') + m.VUSBoverIP_TMP_PORT;
            if (m.TimerDisConnectUoIP.isActive()) {
                LogAdd(line + QStringLiteral(" NOT able to Disconnect, still another process running"));
            } else {
                m.TimerDisConnectUoIP.start();
                LogAdd(line);
            }
        }
    }

    // Taken once for both service commands. They act only in state 4 but log the state in any
    // case, so the log shows why a command had no effect.
    const QString state = QString::number(m.VPN_Connect_State);
    if (message.contains(QLatin1String("CMD:SERVICE_CONNECT")) && v2) {
        if (m.VPN_Connect_State == 4) {
            // Each service is tested on its own, so one that is already starting does not hold
            // back the other.
            if (!m.TimerConnectUoIP.isActive() && !m.FlagConnectUoIP)
                m.TimerConnectUoIP.start();
            if (!m.TimerConnectVCOMLan.isActive() && !m.FlagConnectVCOMLan)
                m.TimerConnectVCOMLan.start();
        }
        LogAdd(ConsolePrefix + QStringLiteral("SERVICE_CONNECT (VPN_Connect_State = ") + state +
               QLatin1Char(')'));
    }

    // "CMD:SERVICE_DISCONNECT" does not contain the text "CMD:SERVICE_CONNECT", so this command
    // does not also trigger the branch above.
    if (message.contains(QLatin1String("CMD:SERVICE_DISCONNECT")) && v2) {
        if (m.VPN_Connect_State == 4) {
            m.TimerDisConnectAllUoIP.start();
            m.TimerDisConnectVCOMLan.start();
        }
        LogAdd(ConsolePrefix + QStringLiteral("SERVICE_DISCONNECT (VPN_Connect_State = ") + state +
               QLatin1Char(')'));
    }
}

// ---- Navigation and request checks -------------------------------------------------------

void PageBridge::BeforeBrowse(const QString &method, const QString &url)
{
    TForm_Main &m = m_main;
    // The flag set here stays up until the next BeforeDownload, which is how that download is
    // recognised as a device configuration.
    if (url.contains(QLatin1String("action=tounit")) && method == QLatin1String("GET")) {
        m.FlagTransferToUnit = true;
        // Each value ends at the name of the parameter expected next, so the order serial,
        // unitname, devicetype, id matters. "&serial=77&unitname=Lab&devicetype=X&id=3" gives 77,
        // Lab and X; a parameter missing or out of order leaves the value empty.
        m.UnitConfig_Serialnumber = Between(url, QStringLiteral("&serial="), QStringLiteral("&unitname="));
        m.UnitConfig_Name = Between(url, QStringLiteral("&unitname="), QStringLiteral("&devicetype="));
        m.UnitConifg_Devicetype = Between(url, QStringLiteral("&devicetype="), QStringLiteral("&id="));
        m.UnitConfig_Conftooloff = url.contains(QLatin1String("&conftooloff=1"));
    }
    LogAdd(QStringLiteral("BROWSER: [BeforeBrowse], Method = ") + method + QStringLiteral(", URL = ") + url +
           QStringLiteral(", Param ="));
}

bool PageBridge::BeforeResourceLoad(const QString &method, const QString &url, const QByteArray &postData)
{
    Q_UNUSED(url);
    // Login, logout and device actions are recognised by their POST bodies; other methods pass
    // without touching any state.
    if (method != QLatin1String("POST"))
        return true;
    TForm_Main &m = m_main;
    // Cleared for every POST and set again only by step 6, so BrowserLoadEnd polls for the request
    // that asked for it.
    m.PollOrvaneInfo = false;
    // Each byte one character: the body is compared as the page encoded it.
    const QString body = QString::fromLatin1(postData);
    const bool v2 = IsVersion2();
    const bool fromPage = UserFromPage(m.PRGCMD_starttype);
    bool proceed = true;

    // 1. Login.
    if (body.contains(QLatin1String("task=login")) && !m.connected &&
        !body.contains(QLatin1String("smscode=")) && !body.contains(QLatin1String("gacode=")) &&
        !body.contains(QLatin1String("pwdreset=1"))) {
        // The step skips bodies with a one-time code, so the password captured from the first form
        // is still there when step 3 or 4 extends it.
        if (fromPage) {
            const QString user = Between(body, QStringLiteral("&username="), QStringLiteral("&passwd="));
            // The form sends "@" encoded as "%40". In "anna%40firm" it is found at 4: the name is
            // the first four characters and the account starts at 4 + 3. If either side is empty,
            // working_username becomes empty and the login is stopped below.
            const qsizetype at = user.indexOf(QLatin1String("%40"));
            const QString name = at < 0 ? QString() : user.left(at);
            const QString account = at < 0 ? QString() : user.mid(at + 3);
            m.working_username =
                (!name.isEmpty() && !account.isEmpty()) ? name + QLatin1Char('@') + account : QString();
            // The parameter that follows the password differs between the two portal versions,
            // hence the two end marks.
            m.working_password =
                URLDecodeText(Between(body, QStringLiteral("&passwd="),
                                      v2 ? QStringLiteral("&w2gDevice=") : QStringLiteral("&option=")));
        }
        // These checks also apply when the credentials did not come from the form.
        if (m.working_username.isEmpty()) {
            // The text and the reload are only noted here; DeferredPageActions shows the message
            // and loads the page, while the false result stops the POST.
            m._displayErrorText = QStringLiteral("Please insert a valid username. For example user@account!");
            m.ReloadPortalFlag = true;
            proceed = false;
        } else if (m.working_password.isEmpty()) {
            m._displayErrorText = QStringLiteral("Please insert a password.");
            m.ReloadPortalFlag = true;
            proceed = false;
        } else {
            // Before version 2 the login itself asks for the tunnel. A version 2 page asks for it
            // later with the ORVANE_CONNECT console command.
            if (!v2)
                m.Connect2VPN = true;
            m.LoggedIn = true;
        }
    }

    // 2. Reconnect.
    if (body.contains(QLatin1String("task=reconnect"))) {
        // The request is not sent; the reload flag takes its place.
        m.ReloadPortalFlag = true;
        proceed = false;
    }

    // 3. and 4. One-time codes are appended to the password the login captured.
    if (body.contains(QLatin1String("task=login")) && !m.connected && fromPage) {
        // The code follows the password after a colon, so "secret" with code 1234 becomes
        // "secret:1234". The append relies on the password from step 1 and would extend it again
        // for each further code that is posted.
        if (body.contains(QLatin1String("smscode=")))
            m.working_password += QLatin1Char(':') + URLDecodeText(Between(body, QStringLiteral("&smscode="),
                                                                           QStringLiteral("&w2gDevice=")));
        if (body.contains(QLatin1String("gacode=")))
            m.working_password += QLatin1Char(':') + URLDecodeText(Between(body, QStringLiteral("&gacode="),
                                                                           QStringLiteral("&w2gDevice=")));
    }

    // 5. Logout.
    if (body.contains(QLatin1String("task=logout")) && !body.contains(QLatin1String("dummy=dummy")) &&
        (m.connected || m.Connecting2VPN_V2)) {
        // Withdraws a connect request that has not been carried out yet.
        m.Connect2VPN = false;
        if (v2) {
            // With version 2 the logout POST still goes out, and the disconnect waits for
            // BrowserLoadEnd to see this flag. The page's answer can thus arrive before the tunnel
            // is taken down.
            m.DisConnect2VPN_V2 = true;
            StopDeviceServices();
        } else {
            proceed = false;
        }
        m.LoggedIn = false;
    }

    // 6. Connect and disconnect of a device.
    if (GlobalSettings.DisablePolling &&
        (body.contains(QLatin1String("task=connect")) || body.contains(QLatin1String("task=disconnect")))) {
        // BrowserLoadEnd reacts to this flag by starting the timer that refreshes the information
        // once, in place of the polling that is switched off.
        m.PollOrvaneInfo = true;
        StopDeviceServices();
    }
    return proceed;
}

void PageBridge::StopDeviceServices()
{
    TForm_Main &m = m_main;
    // Each service is stopped only if it is marked as running, and the marks kept in the
    // controller are cleared here, so a second call skips those services. Whether a USB device is
    // connected is asked of the peers instead.
    if (m.VCOMLanConnected) {
        m_peers.StopVCOMLAN();
        m.VCOMLanConnected = false;
    }
    if (m_peers.USBDeviceConnected())
        m_peers.StopUSBoverIP();
    if (m.VLanseekactive) {
        m_peers.StopLanseek();
        m.VLanseekState = 0;
        m.VLanseekactive = false;
    }
    // Comes last and without a condition, so the state is passed on after the stops above.
    m_peers.SetUSB_State2Web();
}

// ---- Downloads ---------------------------------------------------------------------------

bool PageBridge::SafeFileNamePart(const QString &part)
{
    // ".." is refused anywhere, even in "a..b". An empty part passes and leaves two dots next to
    // each other in the built name.
    if (part.contains(u'/') || part.contains(u'\\') || part.contains(QLatin1String("..")))
        return false;
    for (const QChar c : part)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

DownloadTarget PageBridge::BeforeDownload(const QString &suggestedName, const QString &url)
{
    TForm_Main &m = m_main;
    DownloadTarget target;
    // A download counts as a sign that the server answers, so the load errors counted so far are
    // forgotten.
    m.ReloadRetryCnt = 0;
    LogAdd(QStringLiteral("BROWSER: [BrowserBeforeDownload], downloadItem = ") + url +
           QStringLiteral(", suggestedName = ") + suggestedName);
    // An ordinary download leaves with the target as it was constructed.
    if (!m.FlagTransferToUnit)
        return target;

    // Cleared before the names are checked; otherwise a refused transfer would turn the next
    // ordinary download into a device configuration.
    m.FlagTransferToUnit = false;
    // The three parts come from the page's address: they name a file in the data directory and
    // must not lead out of it.
    if (!SafeFileNamePart(m.UnitConifg_Devicetype) || !SafeFileNamePart(m.UnitConfig_Serialnumber) ||
        !SafeFileNamePart(m.UnitConfig_Name)) {
        LogAdd(QStringLiteral("BROWSER: [BrowserBeforeDownload], refused: device type, serial number or "
                              "name holds a path separator, \"..\" or a control character"));
        target.action = DownloadTarget::Refuse;
        return target;
    }
    // Type X, serial 77 and name Lab give "X.77.Lab" in the certificate directory. The extension
    // is added afterwards.
    const QString base =
        QDir(m.CertDir).filePath(m.UnitConifg_Devicetype + QLatin1Char('.') + m.UnitConfig_Serialnumber +
                                 QLatin1Char('.') + m.UnitConfig_Name);
    // An older .zel file for the same unit must not remain beside the new download, whose
    // extension may be different.
    QFile::remove(base + QStringLiteral(".zel"));
    target.action = DownloadTarget::Store;
    // Only the extension comes from the suggested name; its directories and base name are dropped.
    target.path = base + SuggestedExtension(suggestedName);
    m_storedFile = target.path;
    m.FlagOpenTransferToUnit = true;
    return target;
}

void PageBridge::DownloadUpdated(DownloadState state, int percent)
{
    TForm_Main &m = m_main;
    switch (state) {
    case DownloadState::InProgress:
        m.StatusBarState.downloadText =
            QStringLiteral("Downloading ... ") + QString::number(percent) + QStringLiteral(" %");
        break;
    case DownloadState::Complete:
        m.StatusBarState.downloadText = QStringLiteral("Download complete");
        if (m.FlagOpenTransferToUnit) {
            // Lowered before the call, so that a further Complete event does not start the
            // configuration a second time.
            m.FlagOpenTransferToUnit = false;
            m_peers.ConfigureDevice(m.UnitConfig_Name, m.UnitConfig_Serialnumber, m.UnitConifg_Devicetype,
                                    m.UnitConfig_Conftooloff);
        }
        break;
    case DownloadState::Cancelled:
        m.StatusBarState.downloadText = QStringLiteral("Download canceled");
        // Without this, the next ordinary download to complete would start a configuration for the
        // cancelled unit.
        m.FlagOpenTransferToUnit = false;
        break;
    }
    emit m.statusChanged();
}

// ---- Dialogs, authentication, external protocols -----------------------------------------

ScriptDialogAnswer PageBridge::ScriptDialog(ScriptDialogType type, const QString &message)
{
    ScriptDialogAnswer answer;
    // Without dialogs the default answer goes back, as it does for a type that is neither Alert
    // nor Confirm.
    if (!m_dialogs)
        return answer;
    if (type == ScriptDialogType::Alert) {
        m_dialogs->Alert(message);
        answer.handled = true;
        answer.accepted = true;
    } else if (type == ScriptDialogType::Confirm) {
        // `handled` says that the user was asked, `accepted` what he answered, so a "No" is still
        // handled.
        answer.accepted = m_dialogs->Confirm(message);
        answer.handled = true;
    }
    return answer;
}

bool PageBridge::GetAuthCredentials(bool isProxy, const QString &host, int port, const QString &realm,
                                    const QString &scheme, QString &user, QString &password)
{
    Q_UNUSED(port);
    TForm_Main &m = m_main;
    LogAdd(QStringLiteral("BROWSER: [GetAuthCredentials], host = ") + host + QStringLiteral(", Proxy = ") +
           (isProxy ? QLatin1Char('1') : QLatin1Char('0')) + QStringLiteral(", ") + realm +
           QStringLiteral(", ") + scheme);

    if (!isProxy) {
        // The dialog fills local strings, so the caller's user and password stay untouched when it
        // is cancelled. Credentials for a server are not kept; only those for a proxy are.
        QString u, p;
        if (!m_dialogs ||
            !m_dialogs->PasswordDialog(QStringLiteral("Authentication required for ") + host, u, p))
            return false;
        user = u;
        password = p;
        return true;
    }

    if (m.working_proxy_username.isEmpty() || m.working_proxy_password.isEmpty()) {
        // The load is stopped before the dialog opens; the reload flag below starts the portal
        // page anew once the credentials are known.
        m.browser()->stopLoad();
        QString u, p;
        if (m_dialogs &&
            m_dialogs->PasswordDialog(QStringLiteral("Proxy Authentication required for ") + host, u, p)) {
            // Kept for the session, so later proxy challenges are answered without a dialog.
            m.working_proxy_username = u;
            m.working_proxy_password = p;
            user = u;
            password = p;
            m.ReloadPortalFlag = true;
            return true;
        }
        m.LoadV2ErrorProxyPageFlag = true;
        return false;
    }
    // Known credentials are offered while the count is 0, 1 or 2. A further challenge finds 3 and
    // treats them as wrong. BrowserLoadStartEvent and BrowserLoadEnd set the count back to 0.
    if (m.BrowserProxyAuthCount < 3) {
        ++m.BrowserProxyAuthCount;
        user = m.working_proxy_username;
        password = m.working_proxy_password;
        m.ReloadPortalFlag = true;
        return true;
    }
    m.browser()->stopLoad();
    m.LoadV2ErrorProxyPageFlag = true;
    // Credentials from the settings are to be corrected there, so the working copies stay. Those
    // typed into the dialog are cleared, which makes the next challenge ask again.
    if (!GlobalSettings.proxy_username.isEmpty() && !GlobalSettings.proxy_password.isEmpty()) {
        m.ErrorMessages(
            QStringLiteral("Your Proxy Username or Password is incorrect. Please go to your settings "
                           "menue and set Username and Password for the Proxy."));
    } else {
        m.ErrorMessages(QStringLiteral("Your Proxy Username or Password is incorrect."));
        m.working_proxy_username.clear();
        m.working_proxy_password.clear();
    }
    return false;
}

bool PageBridge::ExternalProtocol(const QString &url)
{
    LogAdd(QStringLiteral("BROWSER: [ProtocolExecution], not handed to the system: ") + url);
    return false;
}

bool PageBridge::CertificateError(const CertificateErrorInfo &info)
{
    // Without a trust object the certificate is refused.
    return m_trust && m_trust->CertificateError(info);
}
