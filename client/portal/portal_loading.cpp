// Which page the browser shows: the server list, the page loaders, the browser's load events,
// the deferred page actions of the controller tick, the login form filling and the scripts that
// tell the page about the client. These are the controller's own operations.
#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/portal/js_string.h"
#include "client/portal/portal_pages.h"
#include "client/portal/web_proxy.h"
#include "common/log_file.h"
#include "platform/registry/registry.h"

namespace {
bool IsVersion2()
{
    return GlobalSettings.version == QLatin1String("2");
}
} // namespace

// ---- Server list -------------------------------------------------------------------------

void TForm_Main::SetCBXWithServerlist()
{
    // Unused slots are left out, so a list index is not a slot index. With the slots "A", empty,
    // "B", the entry "B" is slot 2 but list index 1. Names are the link between the two
    // numberings.
    m_serverListNames.clear();
    for (const tServer &server : ServerList)
        if (!server.name.isEmpty())
            m_serverListNames << server.name;
    // The refilled list has no selection until SetSelectedServerIndex or Cbx_ServerlistChange sets
    // one.
    m_serverListIndex = -1;
    emit serverListFilled(m_serverListNames);
}

QString TForm_Main::selectionKey() const
{
    // A server given on the command line takes precedence over the one remembered in the settings.
    return StartTypeHasServer(PRGCMD_starttype) ? PRGCMD_server : GlobalSettings.lastSelectedServer;
}

int TForm_Main::GetSelectedServerIndex() const
{
    const QString key = selectionKey();
    // An empty key has to stop here, because it would equal the name of an unused slot and select
    // it.
    if (key.isEmpty())
        return -1;
    for (int slot = 0; slot < ServerSlotCount; ++slot)
        if (ServerList[slot].name == key)
            return slot;
    return -1;
}

const tServer *TForm_Main::selectedServer() const
{
    const int slot = GetSelectedServerIndex();
    // The pointer leads into ServerList itself, so it shows later changes to the entry and must
    // not be freed.
    return slot < 0 ? nullptr : &ServerList[slot];
}

void TForm_Main::SetSelectedServerIndex()
{
    const int slot = GetSelectedServerIndex();
    if (slot < 0)
        return;
    // Translates the slot into its position in the filled list, so SetCBXWithServerlist has to run
    // first; with an empty list nothing is selected.
    const int listIndex = m_serverListNames.indexOf(ServerList[slot].name);
    if (listIndex < 0)
        return;
    m_serverListIndex = listIndex;
    emit serverListSelected(listIndex);
    // This is the same path as a choice by the user, so it also saves the parameters and loads the
    // portal.
    Cbx_ServerlistChange(listIndex);
}

void TForm_Main::Cbx_ServerlistChange(int listIndex)
{
    if (listIndex < 0 || listIndex >= m_serverListNames.size())
        return;
    m_serverListIndex = listIndex;
    const QString name = m_serverListNames.at(listIndex);
    GlobalSettings.lastSelectedServer = name;
    // A server named on the command line is only where the client starts: once the user picks
    // another entry, that entry is the one whose settings are copied and whose portal loads.
    if (StartTypeHasServer(PRGCMD_starttype))
        PRGCMD_server = name;
    // Looks the entry up through selectionKey, so the new name must already be stored above.
    // Saving and loading follow because both use the settings copied here.
    SetGlobalFromSelectedServer();
    WriteParameters();
    LoadPortal();
}

void TForm_Main::SetGlobalFromSelectedServer()
{
    const tServer *server = selectedServer();
    // With no matching entry the settings of the previous server stay in force.
    if (!server)
        return;
    GlobalSettings.serverfile = server->serverfile;
    GlobalSettings.login_username = server->username;
    GlobalSettings.login_password = server->password;
    GlobalSettings.vpnServerDNSIP = server->servername;
    GlobalSettings.vpnServerCheckIP = server->checkip;
    // These two texts are what CertificateTrust compares with the certificate offered by the
    // server.
    GlobalSettings.vpnServercertificate = server->certificate;
    GlobalSettings.vpnServerca_cert = server->ca_cert;
    GlobalSettings.used_tls_cipher = server->tls_cipher;
    GlobalSettings.webport = server->webport;
    GlobalSettings.version = server->version;
    // A user given at program start keeps his credentials when the server changes.
    if (!StartTypeHasUser(PRGCMD_starttype)) {
        working_username = GlobalSettings.login_username;
        working_password = GlobalSettings.login_password;
        // Empty proxy settings do not overwrite the working values, so credentials typed into the
        // proxy dialog survive a change of server.
        if (!GlobalSettings.proxy_username.isEmpty())
            working_proxy_username = GlobalSettings.proxy_username;
        if (!GlobalSettings.proxy_password.isEmpty())
            working_proxy_password = GlobalSettings.proxy_password;
    }
    SetWebProxy();
}

// ---- Loaders -----------------------------------------------------------------------------

void TForm_Main::loadPage(const QUrl &url, bool startPage)
{
    m_browser->load(url);
    BrowserLoadStart = true;
    // The mark is only set here, not cleared for other pages. BrowserLoadEnd clears it once a
    // start page has arrived and its form is filled.
    if (startPage)
        LoadStartPage = true;
}

void TForm_Main::LoadPortal()
{
    // Until the browser exists there is nothing to load into, and the call has no effect.
    if (!m_browser->exists())
        return;
    if (IsVersion2()) {
        const QString address = PortalStartPageAddress(GlobalSettings);
        LogAdd(QStringLiteral("BROWSER: [LoadStartPage], host = ") + address);
        loadPage(QUrl(address), true);
    } else {
        // Before version 2 the login page is a local file of the program; version 2 loads it from
        // the server.
        const QUrl local = LocalSiteUrl(m_programDirectory, LocalStartPageName);
        localSiteLoginURL = local.toLocalFile();
        loadPage(local, true);
    }
    // Hides both icons until BrowserLoadEnd knows whether the new page counts as secure.
    emit secureImages(false, false);
}

void TForm_Main::LoadPortalReload()
{
    // Only version 2 has a logout page to reload, so for other servers a raised reload flag is
    // used up without a load.
    if (!m_browser->exists() || !IsVersion2())
        return;
    const QString address = PortalLogoutPageAddress(GlobalSettings);
    LogAdd(QStringLiteral("BROWSER: [LoadStartPage], host = ") + address);
    loadPage(QUrl(address), true);
}

void TForm_Main::LoadV2Errorpage()
{
    if (!m_browser->exists() || !IsVersion2())
        return;
    LogAdd(QStringLiteral("BROWSER: [LoadV2Errorpage], \\localsites\\error_v2.html"));
    // Loaded as a start page like the portal itself, so LoadStartPage stays set and the next real
    // login page still gets its fields filled. The two loaders below do the same.
    loadPage(LocalSiteUrl(m_programDirectory, LocalErrorPageName), true);
}

void TForm_Main::LoadV2ErrorProxypage()
{
    if (!m_browser->exists() || !IsVersion2())
        return;
    LogAdd(QStringLiteral("BROWSER: [LoadV2ErrorProxypage], \\localsites\\error_proxy_v2.html"));
    loadPage(LocalSiteUrl(m_programDirectory, LocalProxyErrorPageName), true);
}

void TForm_Main::LoadV2CertErrorpage()
{
    if (!m_browser->exists() || !IsVersion2())
        return;
    LogAdd(QStringLiteral("BROWSER: [LoadV2CertErrorpage], \\localsites\\error_cert_v2.html"));
    loadPage(LocalSiteUrl(m_programDirectory, LocalCertErrorPageName), true);
}

void TForm_Main::Login2PortalLocal()
{
    if (!m_browser->exists())
        return;
    // Bypasses loadPage and leaves LoadStartPage as it is, because the address already carries the
    // credentials and no login form needs filling.
    m_browser->load(QUrl(TunnelPortalAddress(GlobalSettings.portalurl, working_username, working_password)));
    BrowserLoadStart = true;
}

// ---- Browser events ----------------------------------------------------------------------

void TForm_Main::BrowserLoadStartEvent(const QString &url)
{
    BrowserLoadStart = true;
    // A new load gets its full number of tries with the stored proxy credentials.
    BrowserProxyAuthCount = 0;
    LogAdd(QStringLiteral("BROWSER: [LoadStart], URL = ") + url);
}

void TForm_Main::BrowserLoadingStateChange(bool isLoading, const QString &url)
{
    if (!isLoading && BrowserLoadStart)
        BrowserLoadStart = false;
    LogAdd(QStringLiteral("BROWSER: [LoadingStateChange], URL = ") + url + QStringLiteral(", isLoadiing=") +
           (isLoading ? QLatin1Char('1') : QLatin1Char('0')));
}

void TForm_Main::BrowserLoadEnd(int httpStatus, const QString &url)
{
    // A status of 0 counts as success, as for local pages that come without an HTTP answer: 0
    // becomes 200, while 404 stays 404.
    const int status = httpStatus == 0 ? 200 : httpStatus;
    if (status == 200)
        BrowserLoadStart = false;

    if (LoadStartPage && status == 200) {
        // The logout address also contains "/index.php" but is excluded. LoadPortalReload loads it
        // as a start page, and the mark then waits for the login page that comes after it.
        const bool startPage = url.contains(QLatin1String("/localsites/index.html")) ||
                               (url.contains(QLatin1String("/index.php")) &&
                                !url.contains(QLatin1String("&task=logout")) && IsVersion2());
        if (startPage) {
            // For version 2 this call also handles the automatic login; the block below does so
            // for the local page of the older version.
            SetUserPasswdField();
            LoadStartPage = false;
            const bool fromCommandLine = StartTypeHasUser(PRGCMD_starttype);
            const QString user = fromCommandLine ? working_username : GlobalSettings.login_username;
            const QString password = fromCommandLine ? working_password : GlobalSettings.login_password;
            if ((GlobalSettings.connect_after_programstart || PRGCMD_Connect) && !FlagAutoStart &&
                !IsVersion2() && !user.isEmpty() && !password.isEmpty()) {
                // FlagAutoStart allows one automatic connect per program run, so a later return to
                // the start page does not connect again by itself.
                ConnectStartTime = QDateTime::currentDateTime();
                Connect2VPN = true;
                FlagAutoStart = true;
            }
        }
    }

    emit showBrowserPage();
    // Tests the raw status, not the adjusted one: a status of 0 is not enough to take the progress
    // window away.
    if (IsTunnelDeviceListAddress(url) && httpStatus == 200)
        emit hideProgressWindow();
    emit browserPageEnabled(true);

    if (status == 200) {
        // One successful load ends the series of errors that BrowserLoadError counts and cancels a
        // reload still waiting for the tick.
        ReloadRetryCnt = 0;
        ReloadFlag = false;
        // Local, blank and browser error pages say nothing about the server, so they leave the
        // icons alone.
        const tServer *server = selectedServer();
        if (server && !url.contains(QLatin1String("/localsites")) &&
            !url.contains(QLatin1String("about:blank")) && !url.contains(BrowserErrorPageAddress))
            emit secureImages(!server->unsecure, server->unsecure);
    }
    // Raised by a device action posted in the page, and used up by the first load end after it.
    if (PollOrvaneInfo) {
        TimerGetSetOrvaneInfo.start();
        PollOrvaneInfo = false;
    }
    // Raised by the logout POST. Waiting for a load end lets the portal answer before the tunnel
    // goes down.
    if (DisConnect2VPN_V2) {
        DisConnect2VPN_V2 = false;
        TimerDisConnect2VPN_V2.start();
    }

    // Each newly loaded page starts without the values passed to the one before, so version, name,
    // VPN state and USB state are sent at every load end.
    SetEnvironment(QStringLiteral("version"), VersionNumber);
    SetEnvironment(QStringLiteral("name"), ProgramName);
    SetVPN_State2Web();
    m_peers->SetUSB_State2Web();

    BrowserProxyAuthCount = 0;
    LogAdd(QStringLiteral("BROWSER: [LoadEnd], Status = ") + QString::number(status) +
           QStringLiteral(", URL = ") + url);
}

void TForm_Main::BrowserLoadError(int errorCode, const QString &errorText, const QString &url)
{
    // The first three errors only count. The next one, with the count at 3, shows the message and
    // resets the system; the count returns to 0 with a successful load or a download.
    if (ReloadRetryCnt < 3) {
        ++ReloadRetryCnt;
    } else {
        ErrorMessages(QStringLiteral("An error ocurred while loading data from ") +
                      GlobalSettings.vpnServerDNSIP +
                      QStringLiteral(".\r\nPlease check your network connection."));
        SystemReset();
    }
    // The code selects the follow-up for the next tick: -7 reloads the page, -21 loads the portal
    // again, -105 brings the error page, and -3 does nothing.
    if (errorCode >= -99 && errorCode <= -1 && errorCode != -3 && errorCode != -21)
        ReloadFlag = true;
    else if (errorCode == -21)
        ReloadPortalFlag = true;
    else if (errorCode <= -100)
        LoadV2ErrorPageFlag = true;
    LogAdd(QStringLiteral("BROWSER: [LoadError], Error = ") + errorText + QStringLiteral(", #") +
           QString::number(errorCode) + QStringLiteral(", URL = ") + url);
    LoggedIn = false;
}

// ---- Deferred page actions ---------------------------------------------------------------

void TForm_Main::DeferredPageActions()
{
    // The text is copied and cleared before it is shown, so a tick that runs while the message is
    // open does not show it twice.
    if (!_displayErrorText.isEmpty()) {
        const QString text = _displayErrorText;
        _displayErrorText.clear();
        ErrorMessages(text);
    }
    // Each flag is lowered before its action, so a flag raised again during the action is kept for
    // the next tick. If several are set, the loads are requested in this order and the certificate
    // page comes last, after the general error page.
    if (ReloadFlag) {
        ReloadFlag = false;
        ReloadPage();
    }
    if (ReloadPortalFlag) {
        ReloadPortalFlag = false;
        LoadPortalReload();
    }
    if (LoadV2ErrorPageFlag) {
        LoadV2ErrorPageFlag = false;
        LoadV2Errorpage();
    }
    if (LoadV2ErrorProxyPageFlag) {
        LoadV2ErrorProxyPageFlag = false;
        LoadV2ErrorProxypage();
    }
    if (LoadV2CertErrorPageFlag) {
        LoadV2CertErrorPageFlag = false;
        LoadV2CertErrorpage();
    }
}

// ---- Scripts in the page -----------------------------------------------------------------

void TForm_Main::SetUserPasswdField()
{
    if (!m_browser->exists())
        return;
    // The same choice of credentials as in BrowserLoadEnd; the two must agree, or the form would
    // show one user and the automatic login would test another.
    const bool fromCommandLine = StartTypeHasUser(PRGCMD_starttype);
    const QString user = fromCommandLine ? working_username : GlobalSettings.login_username;
    const QString password = fromCommandLine ? working_password : GlobalSettings.login_password;
    // Relies on a form called "login" with the fields "username" and "passwd". JsStringLiteral
    // supplies the quotes, so none are added here.
    m_browser->executeJavaScript(QStringLiteral("document.login.username.value = ") + JsStringLiteral(user) +
                                 QLatin1Char(';'));
    m_browser->executeJavaScript(QStringLiteral("document.login.passwd.value = ") +
                                 JsStringLiteral(password) + QLatin1Char(';'));
    if ((GlobalSettings.connect_after_programstart || PRGCMD_Connect) && !FlagAutoStart && IsVersion2() &&
        !user.isEmpty() && !password.isEmpty()) {
        // The submit follows a second later on a timer rather than in a wait inside this load
        // event, and the flag is set now, so a load end in between cannot submit a second time.
        FlagAutoStart = true;
        m_autoSubmit.start();
    }
}

void TForm_Main::SetEnvironment(const QString &name, const QString &value)
{
    if (!m_browser->exists())
        return;
    // Calls the page's own function of this name. Name "vpn_state" and value "4" produce
    // SetEnvironment("vpn_state","4");
    m_browser->executeJavaScript(QStringLiteral("SetEnvironment(") + JsStringLiteral(name) +
                                 QLatin1Char(',') + JsStringLiteral(value) + QStringLiteral(");"));
}

void TForm_Main::SetVPN_State2Web()
{
    // The state travels as a decimal string, like the other values.
    SetEnvironment(QStringLiteral("vpn_state"), QString::number(VPN_Connect_State));
}

// ---- Proxy -------------------------------------------------------------------------------

void TForm_Main::SetWebProxy()
{
    // The proxy is derived from the settings as they are now, so this must run again after they
    // change.
    m_browser->setProxy(WebProxyFromSettings(GlobalSettings));
}

bool TForm_Main::SetInternetProxyOffOn(bool onoff)
{
    Registry currentUser(RegistryHive::CurrentUser);
    // The leading :: selects the free function; without it the member of the same name would hide
    // it.
    const InternetProxyResult result = ::SetInternetProxyOffOn(currentUser, onoff);
    if (!result.ok)
        ErrorMessages(result.error);
    return result.ok;
}
