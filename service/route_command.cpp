// Implementation of route_command.h.
#include "service/route_command.h"

#include "common/log_text.h"
#include "service/route_validation.h"

#include <QFileInfo>
#include <QProcess>

namespace {
// Turns one text line into a run of the ip program and its captured output into the reply.
// StartRouteCMD validates the line first, and only arguments built from a valid result reach
// RunRouteProgram, which blocks the caller until the program ends or is killed. A default
// tRouteResult is returned for each failure, with the reason going to the log only.
const QString Tag = QStringLiteral("[StartRouteCMD], ");

QString withCrLf(QString text)
{
    // Existing CR LF pairs are folded to LF first, otherwise the second step would double their
    // CR: "a\r\nb\n" becomes "a\nb\n", then "a\r\nb\r\n".
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return text;
}
} // namespace

QString FindIpProgram()
{
    for (const char *candidate : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"}) {
        const QFileInfo info(QString::fromLatin1(candidate));
        if (info.isFile() && info.isExecutable())
            return info.filePath();
    }
    return {};
}

tRouteProgramRun RunRouteProgram(const QString &program, const QStringList &arguments, int timeoutMs)
{
    tRouteProgramRun run;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setWorkingDirectory(QStringLiteral("/"));
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs)) {
        run.error = process.errorString();
        return run;
    }
    run.started = true;
    // waitForFinished also returns false when the process has already ended, so the state is
    // checked before calling it a time-out. The time limit applies to starting and to finishing
    // separately.
    if (!process.waitForFinished(timeoutMs) && process.state() != QProcess::NotRunning) {
        run.timedOut = true;
        process.kill();
        // Waits for the killed process to be gone, so that the output it wrote before can still be
        // collected.
        process.waitForFinished(2000);
    }
    run.output = withCrLf(QString::fromLocal8Bit(process.readAll()));
    // -1 marks a program that crashed or was ended by a signal; after a time-out the default -1
    // stays.
    if (!run.timedOut)
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

tRouteResult StartRouteCMD(const QString &line, const std::function<void(const QString &)> &log,
                           const tRouteProgram &program)
{
    const tRouteValidation valid = ValidateRouteLine(line);
    for (const QString &l : valid.logLines)
        log(l);
    if (!valid.ok)
        return {};

    log(Tag + LogEscaped(line));
    const QString path = program.path.isEmpty() ? FindIpProgram() : program.path;
    if (path.isEmpty()) {
        log(Tag + QStringLiteral("failure :no route program, ip is in none of /usr/sbin, /sbin, /bin"));
        return {};
    }
    const QStringList arguments = IpRouteArguments(valid);
    const QString programLine = Tag + QStringLiteral("Program :") + path + u' ' + arguments.join(u' ');
    const tRouteProgramRun run = RunRouteProgram(path, arguments, program.timeoutMs);
    if (!run.started) {
        log(Tag + QStringLiteral("failure :") + run.error);
        log(programLine);
        return {};
    }
    log(Tag + QStringLiteral("Result:\r\n") + run.output);
    log(programLine);
    // The partial output is logged before this check, so a killed run still leaves its text in the
    // log.
    if (run.timedOut) {
        log(Tag + QStringLiteral("failure :the route program did not end within %1 ms and was killed")
                      .arg(program.timeoutMs));
        return {};
    }
    log(Tag + QStringLiteral("Exit code :") + QString::number(run.exitCode));
    return {true, run.output, run.exitCode};
}
