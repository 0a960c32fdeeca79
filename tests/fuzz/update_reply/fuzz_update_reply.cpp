// libFuzzer target over the update service's reply body: it is read as JSON the way the update
// check reads it and the decision is taken, silent and not, with a person who records the boxes.
// A result outside the known codes, more than one box, a box in a silent check (other than the
// error ones), or an offer whose version or address was not checked traps.
#include "client/update/version_control.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

class RecordingUser : public UpdateUser
{
public:
    int errors = 0;
    int informations = 0;
    int others = 0;
    void ErrorBox(const QString &) override { ++errors; }
    void InformationBox(const QString &) override { ++informations; }
    bool ConfirmBox(const QString &) override { return ++others, false; }
    bool NewVersionMessageBox(const QString &) override { return ++others, false; }
    bool OpenWithDefaultHandler(const QString &) override { return ++others, false; }
};

void evaluate(bool valid, const QJsonObject &object, bool silent)
{
    RecordingUser user;
    OfferedVersion offer;
    const int result = EvaluateUpdateReply(valid, object, silent, user, offer);
    check(result == -1 || result == 0 || result == 1 || result == 2 || result == 3 || result == 5 ||
          result == 6);
    check(user.errors + user.informations <= 1 && user.others == 0);
    if (silent)
        check(user.informations == 0);
    if (!valid)
        check(result == 0);
    if (result == 1) {
        check(IsSafeVersion(offer.version));
        const QUrl url(offer.dl_path, QUrl::StrictMode);
        check(url.isValid() && !url.host().isEmpty());
        check(url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
        check(user.errors == 0 && user.informations == 0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    const bool valid = error.error == QJsonParseError::NoError && doc.isObject();
    evaluate(valid, doc.object(), false);
    evaluate(valid, doc.object(), true);
    return 0;
}
