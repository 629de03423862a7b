// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"

#include "bridgeoptions.h"
#include "handoff.h"
#include "historycommand.h"
#if KM305_PUBLISH
#include "mqtttarget.h"
#include "mqtttls.h"
#endif
#include "probe.h"
#include "readinglimits.h"
#include "samplinginterval.h"
#if KM305_SERVE
#include "listenaddress.h"
#endif

#include "hidseam.h"
#include "simulation.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHash>
#include <QTextStream>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h> // after windows.h, which it needs
#endif

namespace km {

bool ParseHexBytes(const QString& text, QByteArray* out) {
    QString digits;
    for (const QChar c : text) {
        if (c == QLatin1Char(' ') || c == QLatin1Char(':') || c == QLatin1Char(',') || c == QLatin1Char('\t'))
            continue;
        if (!isxdigit(c.toLatin1()) || c.unicode() > 0x7F) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    *out = QByteArray::fromHex(digits.toLatin1());
    return true;
}

bool IsQtOption(const QString& arg) {
    // The options QGuiApplication and QApplication take out of the arguments.
    static const QLatin1String kNames(" platform platformpluginpath platformtheme plugin qwindowgeometry "
                                      "qwindowicon qwindowtitle reverse session style stylesheet widgetcount "
                                      "display geometry name title dialogs nograb dograb sync fontengine "
                                      "qmljsdebugger icon visual ");
    // Qt takes them with one dash or two.
    if (!arg.startsWith(QLatin1Char('-'))) return false;
    QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
    if (const auto eq = name.indexOf(u'='); eq >= 0) name.truncate(eq);
    return !name.isEmpty() && !name.contains(u' ') && kNames.contains(u' ' + name + u' ');
}

QStringList WithoutQtOptions(const QStringList& arguments, QStringList* found) {
    // The options that stand alone; every other one takes a value, after '=' or as the next argument.
    static const QLatin1String kFlags(" reverse widgetcount nograb dograb sync ");
    QStringList out;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (i == 0 || !IsQtOption(arg)) {
            out << arg;
            continue;
        }
        if (found) *found << arg;
        const QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1).section(u'=', 0, 0);
        if (!arg.contains(u'=') && !kFlags.contains(u' ' + name + u' ') && i + 1 < arguments.size()) ++i;
    }
    return out;
}

namespace {

QCommandLineOption option(const char* name, const char* description, const char* valueName = nullptr) {
    return valueName
               ? QCommandLineOption(QLatin1String(name), QLatin1String(description), QLatin1String(valueName))
               : QCommandLineOption(QLatin1String(name), QLatin1String(description));
}

QString dashed(const QCommandLineOption& o) {
    return QStringLiteral("--") + o.names().constLast();
}

// Every option km305 takes, with the text --help shows.
struct Options {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    QCommandLineOption version = option("version", "Show the version.");
    QCommandLineOption screenshot =
        option("screenshot", "Render the main window to a PNG file and exit.", "FILE");
    QCommandLineOption frame =
        option("frame", "Bytes received from the meter before the screenshot (hex, repeatable).", "HEX");
    QCommandLineOption json = option("json", "probe: the findings as one JSON document, for bug reports.");
    QCommandLineOption simulate =
        option("simulate",
               "Virtual bridges with virtual meters instead of USB: --simulate or --simulate=BRIDGES, e.g. "
               "ch9329,cp2110 or cp2110*2; cp2110:unplug=5 is pulled out when its meter gets the fifth poll "
               "(four readings come).",
               "BRIDGES");
    QCommandLineOption trace = option("trace", "Append every HID report crossing to FILE.", "FILE");
    QCommandLineOption device = option("device",
                                       "the bridge to open (a path as list shows it): the window opens that "
                                       "one, with no choice; log takes it again for each further meter.",
                                       "PATH");
    QCommandLineOption all = option("all", "log: every bridge present, one meter each, all at once.");
    QCommandLineOption interval = option("interval", "log: sampling interval in ms (1000..99999999).", "MS");
    QCommandLineOption count = option("count", "log: stop after N rows (of each meter).", "N");
    QCommandLineOption noRepeat = option("no-repeat", "log: skip a reading equal to the last one logged.");
    QCommandLineOption output = option("output",
                                       "log: write the rows to FILE as they come (.xls, .txt, .xml or .csv); "
                                       "{serial} and {device} in the name make one file per meter.",
                                       "FILE");
    QCommandLineOption append =
        option("append", "log: an existing --output file gets this run's rows after its own.");
    QCommandLineOption overwrite =
        option("overwrite", "log: an existing --output file is replaced at the end of the run.");
    QCommandLineOption rotate =
        option("rotate",
               "log: a new --output file each day (daily) or before one would pass SIZE (e.g. 10M, 1G), "
               "named FILE-YYYY-MM-DD[-N].",
               "daily|SIZE");
    QCommandLineOption format =
        option("format", "log: the printed rows as text (default) or jsonl, one JSON object per reading.",
               "text|jsonl");
    QCommandLineOption publish = option("publish",
                                        "log: publish each reading to an MQTT broker, "
                                        "mqtt[s]://HOST[:PORT]/PREFIX; credentials from KM305_MQTT_USERNAME "
                                        "and KM305_MQTT_PASSWORD(_FILE).",
                                        "URL");
    QCommandLineOption publishQos =
        option("publish-qos", "log: the readings' MQTT QoS, 0 (default) or 1.", "0|1");
    QCommandLineOption publishCa =
        option("publish-ca",
               "log: with mqtts://, trust the broker's certificate when a CA in this "
               "PEM bundle signed it (default: the system's CA store, or "
               "SSL_CERT_FILE / SSL_CERT_DIR).",
               "FILE");
    QCommandLineOption publishDrain =
        option("publish-drain",
               "log: at the end, the seconds the broker gets to take the readings "
               "still queued (0..3600, default 5); what is left then counts as "
               "dropped.",
               "SECONDS");
    QCommandLineOption listen = option("listen",
                                       "serve: the address and the first meter's port (default "
                                       "127.0.0.1:5025); further meters take the next ports, in list order.",
                                       "ADDR:PORT");
    QCommandLineOption clientTimeout =
        option("client-timeout",
               "serve: a client that sends no whole command for S seconds lets go "
               "of its meter (default 60; 0: never).",
               "S");
    QCommandLineOption noAnnounce =
        option("no-announce", "serve: no DNS-SD announcement over mDNS (never made for a loopback "
                              "address).");

    QCommandLineOption limits = option(
        "limits",
        "log, serve, stats, convert to .csv/.xlsx: judge each reading against LO:HI (SI prefixes, e.g. "
        "99.5m:100.5m; LO: or :HI for one side).",
        "LO:HI");
    QCommandLineOption nominal =
        option("nominal", "log, serve, stats: limits as a nominal value (with --tolerance), e.g. 100m.", "N");
    QCommandLineOption tolerance = option(
        "tolerance", "log, serve, stats: the nominal's tolerance, in % (0.5%) or absolute (0.5m).", "T");
    QCommandLineOption store = option(
        "store",
        history::postgresAvailable()
            ? "log, serve: every reading also in a station database; history, stats: the database to read "
              "(default ~/.local/share/km305/station.sqlite). none, sqlite:PATH or "
              "postgresql://USER@HOST[:PORT]/DB[?sslmode=...], the password from KM305_PG_PASSWORD(_FILE) "
              "or ~/.pgpass."
            : "log, serve: every reading also in a station database; history, stats: the database to read "
              "(default %LOCALAPPDATA%\\km305\\station.sqlite). none or sqlite:PATH.",
        "URL");
    QCommandLineOption lot = option("lot", "history, stats --store: the records of this lot only.", "L");
    QCommandLineOption part =
        option("part", "history, stats --store: the records of this part ID only.", "ID");
    QCommandLineOption meter =
        option("meter", "history, stats --store: the rows of this meter only.", "SERIAL");
    QCommandLineOption since =
        option("since",
               "history, stats --store: rows from this date or time on (2026-12-14, 2026-12-14T08:00).", "T");
    QCommandLineOption until =
        option("until", "history, stats --store: rows up to this date (its whole day) or time.", "T");
    std::vector<const QCommandLineOption*> filterOptions() const {
        return {&lot, &part, &meter, &since, &until};
    }

    std::vector<const QCommandLineOption*> everything() const {
        return {&help,    &version,    &screenshot, &frame,        &json,   &simulate, &trace,     &device,
                &all,     &interval,   &count,      &noRepeat,     &output, &append,   &overwrite, &format,
                &publish, &publishQos, &publishCa,  &publishDrain, &listen, &limits,   &nominal,   &tolerance,
                &store,   &lot,        &part,       &meter,        &since,  &until,    &rotate};
    }
    std::vector<const QCommandLineOption*> serveClients() const { return {&clientTimeout, &noAnnounce}; }
    std::vector<const QCommandLineOption*> limitOptions() const { return {&limits, &nominal, &tolerance}; }
    std::vector<const QCommandLineOption*> logOnly() const {
        return {&all,    &interval, &count,      &noRepeat,  &output,       &append, &overwrite,
                &format, &publish,  &publishQos, &publishCa, &publishDrain, &rotate};
    }
};

// Each reader fills its part of the options and returns why they cannot be used (empty: fine).

QString readBridgeOptions(const QCommandLineParser& p, const Options& opt, TCliOptions& o,
                          const StationChecks&) {
    return readBridges(p, {opt.simulate, opt.trace, opt.device, opt.all}, o);
}

QString readLogOptions(const QCommandLineParser& p, const Options& opt, TCliOptions& o,
                       const StationChecks&) {
    o.repeat = !p.isSet(opt.noRepeat);
    o.output = p.value(opt.output);
    const bool append = p.isSet(opt.append), overwrite = p.isSet(opt.overwrite);
    if (append && overwrite) return QStringLiteral("--append or --overwrite, not both");
    if ((append || overwrite) && !p.isSet(opt.output))
        return QStringLiteral("--%1 needs --output").arg(append ? "append" : "overwrite");
    if (append) o.existingOutput = ExistingOutput::Append;
    if (overwrite) o.existingOutput = ExistingOutput::Overwrite;
    if (p.isSet(opt.rotate)) {
        if (!p.isSet(opt.output)) return QStringLiteral("--rotate needs --output");
        // Each rotated file is a new one: there is no file to add to or replace.
        if (append || overwrite)
            return QStringLiteral("--rotate makes new files: --%1 does not go with it")
                .arg(append ? "append" : "overwrite");
        QString why;
        if (!ParseRotation(p.value(opt.rotate), &o.rotation, &why))
            return QStringLiteral("--rotate: %1").arg(why);
    }
    if (p.isSet(opt.interval)) {
        bool ok = false;
        const qlonglong ms = p.value(opt.interval).toLongLong(&ok);
        if (!ok || ms < kMinIntervalMs || ms > kMaxIntervalMs)
            return QStringLiteral("--interval: a whole number of ms from %1 to %2")
                .arg(kMinIntervalMs)
                .arg(kMaxIntervalMs);
        o.intervalMs = int(ms);
    }
    if (p.isSet(opt.count)) {
        bool ok = false;
        o.count = p.value(opt.count).toLongLong(&ok);
        if (!ok || o.count < 1) return QStringLiteral("--count: a whole number from 1");
    }
    if (p.isSet(opt.format)) {
        const QString f = p.value(opt.format);
        if (f != QLatin1String("text") && f != QLatin1String("jsonl") && f != QLatin1String("csv"))
            return QStringLiteral("--format: text or jsonl (history: csv too)");
        o.jsonl = f == QLatin1String("jsonl");
        o.csv = f == QLatin1String("csv");
    }
    return {};
}

QString readPublishOptions(const QCommandLineParser& p, const Options& opt, TCliOptions& o,
                           const StationChecks& checks) {
    const bool publish = p.isSet(opt.publish);
#if KM305_PUBLISH
    bool tls = false;
    QString why;
    if (publish) {
        if (!checks.mqttUrl(p.value(opt.publish), &tls, &why))
            return QStringLiteral("--publish: %1").arg(why);
        o.publishUrl = p.value(opt.publish);
    }
    if (p.isSet(opt.publishCa)) {
        if (!publish || !tls) return QStringLiteral("--publish-ca goes with an mqtts:// --publish");
        if (!checks.caFileUsable(p.value(opt.publishCa), &why))
            return QStringLiteral("--publish-ca: %1").arg(why);
        o.publishCa = p.value(opt.publishCa);
    }
#else
    (void)checks;
    // Built without the publisher (Windows: no libmosquitto there).
    if (publish) return QStringLiteral("--publish is not available in this build");
    if (p.isSet(opt.publishCa)) return QStringLiteral("--publish-ca goes with an mqtts:// --publish");
#endif
    if (p.isSet(opt.publishDrain)) {
        bool ok = false;
        const int seconds = p.value(opt.publishDrain).toInt(&ok);
        if (!ok || seconds < 0 || seconds > 3600)
            return QStringLiteral("--publish-drain: a whole number of seconds from 0 to 3600");
        if (!publish) return QStringLiteral("--publish-drain needs --publish");
        o.publishDrainSeconds = seconds;
    }
    if (p.isSet(opt.publishQos)) {
        const QString q = p.value(opt.publishQos);
        if (q != QLatin1String("0") && q != QLatin1String("1"))
            return QStringLiteral("--publish-qos: 0 or 1");
        if (!publish) return QStringLiteral("--publish-qos needs --publish");
        o.publishQos = q.toInt();
    }
    return {};
}

QString readLimitsOptions(const QCommandLineParser& p, const Options& opt, TCliOptions& o,
                          const StationChecks&) {
    const bool range = p.isSet(opt.limits), nominal = p.isSet(opt.nominal),
               tolerance = p.isSet(opt.tolerance);
    if (range && (nominal || tolerance))
        return QStringLiteral("--limits or --nominal with --tolerance, not both");
    if (nominal != tolerance) return QStringLiteral("--nominal and --tolerance go together");
    for (const QCommandLineOption* once : opt.limitOptions())
        if (p.values(*once).size() > 1)
            return QStringLiteral("%1 is given %2 times; give it once")
                .arg(dashed(*once))
                .arg(p.values(*once).size());
    QString why;
    std::optional<Limits> l;
    if (range && !(l = parseLimits(p.value(opt.limits), &why)))
        return QStringLiteral("--limits: %1").arg(why);
    if (nominal && !(l = limitsFromNominal(p.value(opt.nominal), p.value(opt.tolerance), &why)))
        return QStringLiteral("--nominal/--tolerance: %1").arg(why);
    if (l) o.limits = *l;
    return {};
}

QString readServeOptions(const QCommandLineParser& p, const Options& opt, TCliOptions& o,
                         const StationChecks& checks) {
    if (p.isSet(opt.clientTimeout)) {
        bool ok = false;
        const double s = p.value(opt.clientTimeout).toDouble(&ok);
        if (!ok || !(s >= 0 && s <= 86400))
            return QStringLiteral("--client-timeout: seconds from 0 to 86400, not %1")
                .arg(p.value(opt.clientTimeout));
        o.clientTimeoutMs = int(s * 1000 + 0.5);
    }
    o.announce = !p.isSet(opt.noAnnounce);
    if (!p.isSet(opt.listen)) return {};
#if KM305_SERVE
    if (QString why; !checks.listenAddress(p.value(opt.listen), &why))
        return QStringLiteral("--listen: %1").arg(why);
#else
    (void)checks;
#endif
    o.listen = p.value(opt.listen);
    return {};
}

// --store and the filters of history and stats --store.
QString readStoreOptions(const QCommandLineParser& p, const Options& opt, TCliOptions& o,
                         const StationChecks&) {
    QString why;
    if (p.isSet(opt.store) && !history::parseStoreUrl(p.value(opt.store), &o.store, &why))
        return QStringLiteral("--store: %1").arg(why);
    if (o.store.kind == history::StoreTarget::Kind::Postgres && !history::postgresAvailable())
        return QStringLiteral("--store postgresql:// is not available in this build");
    o.filter.lot = p.value(opt.lot);
    o.filter.part = p.value(opt.part);
    o.filter.meter = p.value(opt.meter);
    for (const auto& [when, endOfDay, target] : {std::tuple{&opt.since, false, &o.filter.sinceMs},
                                                 std::tuple{&opt.until, true, &o.filter.untilMs}}) {
        if (!p.isSet(*when)) continue;
        *target = history::parseWhen(p.value(*when), endOfDay, &why);
        if (!*target) return QStringLiteral("%1: %2").arg(dashed(*when), why);
    }
    if (o.filter.sinceMs && o.filter.untilMs && *o.filter.sinceMs > *o.filter.untilMs)
        return QStringLiteral("--since is after --until");
    return {};
}

QString logOnlyText(const Options& opt) {
    QStringList names;
    for (const QCommandLineOption* o : opt.logOnly())
        names << dashed(*o);
    return QStringLiteral("%1 go with log").arg(names.join(QStringLiteral(", ")));
}

bool anySet(const QCommandLineParser& p, const std::vector<const QCommandLineOption*>& options) {
    return std::any_of(options.begin(), options.end(),
                       [&p](const QCommandLineOption* o) { return p.isSet(*o); });
}

// --device also binds the window to one bridge, so two windows can show two meters.
const char* const kDeviceWhere = "--device goes with log, serve or the window (no command)";

// What goes with history, and where --store and the filters may go. Empty: fine (for history, all
// is read).
QString readHistoryCommand(const QCommandLineParser& p, const Options& opt, const QStringList& positional,
                           TCommandLine& cl) {
    using Mode = TCommandLine::Mode;
    const bool history = cl.mode == Mode::History, stats = cl.mode == Mode::Stats;
    const bool logs = cl.mode == Mode::Log || cl.mode == Mode::Serve;
    if (p.isSet(opt.store) && !history && !stats && !logs)
        return QStringLiteral("--store goes with log, serve, history or stats");
    if (anySet(p, opt.filterOptions()) && !history && !(stats && p.isSet(opt.store)))
        return QStringLiteral("--lot, --part, --meter, --since and --until go with history or stats --store");
    if (stats && p.isSet(opt.store) && !positional.isEmpty())
        return QStringLiteral("stats reads log files or --store, not both");
    if (cl.cli.csv && !history) return QStringLiteral("--format: text or jsonl");
    if (!history) return {};
    if (!positional.isEmpty()) return QStringLiteral("unexpected argument: %1").arg(positional.first());
    for (const QCommandLineOption* bridgeOnly : {&opt.simulate, &opt.trace, &opt.device, &opt.all})
        if (p.isSet(*bridgeOnly))
            return QStringLiteral("%1 does not go with history").arg(dashed(*bridgeOnly));
    for (const QCommandLineOption* o : opt.logOnly())
        if (o != &opt.format && o != &opt.output && p.isSet(*o))
            return QStringLiteral("%1 does not go with history").arg(dashed(*o));
    for (const QCommandLineOption* o :
         {&opt.listen, &opt.json, &opt.screenshot, &opt.limits, &opt.nominal, &opt.tolerance})
        if (p.isSet(*o)) return QStringLiteral("%1 does not go with history").arg(dashed(*o));
    TCliOptions& o = cl.cli;
    if (!o.store.isSet() && !p.isSet(opt.store)) {
        o.store.kind = history::StoreTarget::Kind::Sqlite;
        o.store.path = history::defaultStorePath();
    } else if (!o.store.isSet()) {
        return QStringLiteral("--store none: history has nothing to read");
    }
    return {};
}

// A command (list, log, convert, probe) and what goes with it.
QString readCommand(const QCommandLineParser& p, const Options& opt, QStringList positional,
                    TCommandLine& cl) {
    using Mode = TCommandLine::Mode;
    static const QHash<QString, Mode> kCommands{
        {QStringLiteral("list"), Mode::List},       {QStringLiteral("log"), Mode::Log},
        {QStringLiteral("convert"), Mode::Convert}, {QStringLiteral("probe"), Mode::Probe},
        {QStringLiteral("serve"), Mode::Serve},     {QStringLiteral("stats"), Mode::Stats},
        {QStringLiteral("history"), Mode::History}};
    const QString command = positional.takeFirst();
    if (command == QLatin1String("inspect"))
        return QStringLiteral("inspect comes first: km305 inspect [options] (km305 inspect --help)");
    if (!kCommands.contains(command)) return QStringLiteral("unknown command: %1").arg(command);
    cl.mode = kCommands.value(command);
    TCliOptions& o = cl.cli;
    if (const QString why = readHistoryCommand(p, opt, positional, cl);
        !why.isEmpty() || cl.mode == Mode::History)
        return why;
    if (cl.mode == Mode::Stats) {
        if (positional.isEmpty() && !p.isSet(opt.store))
            return QStringLiteral("stats needs one or more log files");
        // stats reads files only: an option about bridges would be silently ignored.
        for (const QCommandLineOption* bridgeOnly : {&opt.simulate, &opt.trace})
            if (p.isSet(*bridgeOnly))
                return QStringLiteral("%1 goes with list, log, probe or the window, not stats")
                    .arg(dashed(*bridgeOnly));
    } else if (cl.mode == Mode::Convert) {
        if (positional.size() != 2) return QStringLiteral("convert needs IN and OUT");
        // convert touches no bridge: an option about bridges would be silently ignored.
        for (const QCommandLineOption* bridgeOnly : {&opt.simulate, &opt.trace})
            if (p.isSet(*bridgeOnly))
                return QStringLiteral("%1 goes with list, log, probe or the window, not convert")
                    .arg(dashed(*bridgeOnly));
    } else if (!positional.isEmpty()) {
        return QStringLiteral("unexpected argument: %1").arg(positional.first());
    }
    o.positional = positional;
#if !KM305_SERVE
    if (cl.mode == Mode::Serve) return QStringLiteral("serve is not available in this build");
#endif
    // serve logs as log does, until stopped.
    const bool logs = cl.mode == Mode::Log || cl.mode == Mode::Serve;
    if (cl.mode == Mode::Serve && p.isSet(opt.count))
        return QStringLiteral("--count goes with log, not serve");
    if (anySet(p, opt.logOnly()) && !logs) return logOnlyText(opt);
    if (p.isSet(opt.device) && !logs) return QLatin1String(kDeviceWhere);
    if (p.isSet(opt.listen) && cl.mode != Mode::Serve) return QStringLiteral("--listen goes with serve");
    if (p.isSet(opt.clientTimeout) && cl.mode != Mode::Serve)
        return QStringLiteral("--client-timeout goes with serve");
    if (p.isSet(opt.noAnnounce) && cl.mode != Mode::Serve)
        return QStringLiteral("--no-announce goes with serve");
    // Without --device, serve serves every free bridge.
    if (cl.mode == Mode::Serve && o.devices.isEmpty()) o.all = true;
    if (const QString why = bridgeChoiceRefusal(o.devices, o.all); !why.isEmpty()) return why;
    if (!o.output.isEmpty()) {
        QString why;
        if (!CheckOutputPattern(o.output, o.severalMeters(), &why))
            return QStringLiteral("--output: %1").arg(why);
    }
    if (p.isSet(opt.screenshot)) return QStringLiteral("--screenshot goes without a command");
    if (p.isSet(opt.json) && cl.mode != Mode::Probe && cl.mode != Mode::Stats)
        return QStringLiteral("--json goes with probe or stats");
    // A converted .csv or .xlsx carries each row's verdict; the text and XML logs keep their five columns.
    const bool judgedConvert = cl.mode == Mode::Convert && o.positional.size() == 2 &&
                               (o.positional[1].endsWith(u".csv", Qt::CaseInsensitive) ||
                                o.positional[1].endsWith(u".xlsx", Qt::CaseInsensitive));
    if (anySet(p, opt.limitOptions()) && !logs && cl.mode != Mode::Stats && !judgedConvert)
        return cl.mode == Mode::Convert
                   ? QStringLiteral("--limits, --nominal and --tolerance go with convert to a .csv or .xlsx "
                                    "file (the text and XML logs keep their five columns)")
                   : QStringLiteral("--limits, --nominal and --tolerance go with log, serve or stats");
    cl.json = p.isSet(opt.json);
    return {};
}

// No command: the window, or its screenshot.
QString readWindowOptions(const QCommandLineParser& p, const Options& opt, TCommandLine& cl) {
    if (anySet(p, opt.logOnly())) return logOnlyText(opt);
    if (p.isSet(opt.listen)) return QStringLiteral("--listen goes with serve");
    if (p.isSet(opt.clientTimeout)) return QStringLiteral("--client-timeout goes with serve");
    if (p.isSet(opt.noAnnounce)) return QStringLiteral("--no-announce goes with serve");
    if (p.isSet(opt.json)) return QStringLiteral("--json goes with probe or stats");
    if (anySet(p, opt.limitOptions()))
        return QStringLiteral("--limits, --nominal and --tolerance go with log, serve or stats");
    if (p.values(opt.device).size() > 1) return QStringLiteral("a window shows one --device");
    if (p.isSet(opt.device) && p.isSet(opt.screenshot)) return QLatin1String(kDeviceWhere);
    for (const QString& hex : p.values(opt.frame)) {
        QByteArray bytes;
        if (!ParseHexBytes(hex, &bytes)) return QStringLiteral("--frame: not hex bytes: %1").arg(hex);
        cl.frames.append(bytes);
    }
    if (!p.isSet(opt.screenshot)) {
        if (!cl.frames.isEmpty()) return QStringLiteral("--frame needs --screenshot");
        return {};
    }
    // The screenshot is rendered from the frames given; it opens no bridge.
    for (const QCommandLineOption* bridgeOnly : {&opt.simulate, &opt.trace})
        if (p.isSet(*bridgeOnly))
            return QStringLiteral("%1 does not go with --screenshot (it opens no bridge; use --frame)")
                .arg(dashed(*bridgeOnly));
    cl.mode = TCommandLine::Mode::Screenshot;
    cl.screenshotFile = p.value(opt.screenshot);
    return {};
}

// km305 inspect reads its own options (modes/inspectmode.h).
TCommandLine inspectCommandLine(const QStringList& arguments, const StationChecks& checks) {
    TCommandLine cl;
    QString why;
    if (!checks.inspect(arguments, &cl.inspect, &why)) {
        cl.mode = TCommandLine::Mode::Error;
        cl.error = why;
        return cl;
    }
    cl.mode = cl.inspect.help ? TCommandLine::Mode::Help : TCommandLine::Mode::Inspect;
    cl.helpText = cl.inspect.helpText;
    cl.cli.simulate = cl.inspect.simulate;
    cl.cli.simulateBridges = cl.inspect.simulateBridges;
    cl.cli.trace = cl.inspect.trace;
    return cl;
}

// Every option and the command. --help shows what this build has; an option it lacks is still read,
// to be refused with a reason.
void describeOptions(QCommandLineParser& parser, const Options& opt) {
    std::vector<const QCommandLineOption*> absent = {
#if !KM305_PUBLISH
        &opt.publish,
        &opt.publishQos,
        &opt.publishCa,
        &opt.publishDrain,
#endif
#if !KM305_SERVE
        &opt.listen,
#endif
    };
#if !KM305_SERVE
    for (const QCommandLineOption* o : opt.serveClients())
        absent.push_back(o);
#endif
    std::vector<const QCommandLineOption*> every = opt.everything();
    for (const QCommandLineOption* o : opt.serveClients())
        every.push_back(o);
    for (const QCommandLineOption* o : every) {
        QCommandLineOption shown = *o;
        if (std::find(absent.begin(), absent.end(), o) != absent.end())
            shown.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(shown);
    }
#if KM305_SERVE
    const QString serveWord = QStringLiteral(" serve;");
    const QString serveUsage = QStringLiteral(" | serve");
#else
    const QString serveWord, serveUsage;
#endif
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("none: the window; list; log; convert IN OUT; probe;%1 stats FILE...; history; "
                       "inspect (km305 inspect --help)")
            .arg(serveWord),
        QStringLiteral("[list | log | convert IN OUT | probe%1 | stats FILE... | history | inspect]")
            .arg(serveUsage));
}

QString versionText() {
    return QStringLiteral("km305 %1\n"
                          "Copyright (C) 2026 The KM305 developers.\n"
                          "License GPL-3.0-or-later <https://gnu.org/licenses/gpl.html>.\n"
                          "This is free software: you are free to change and redistribute it.\n"
                          "There is NO WARRANTY, to the extent permitted by law.\n")
        .arg(QLatin1String(KM305_VERSION));
}

} // namespace

const StationChecks& StationChecksInProcess() {
    static const StationChecks checks = [] {
        StationChecks c{};
#if KM305_PUBLISH
        c.mqttUrl = [](const QString& url, bool* tls, QString* why) {
            MqttTarget target;
            const bool ok = parseMqttUrl(url, &target, why);
            *tls = target.tls;
            return ok;
        };
        c.caFileUsable = mqttCaFileUsable;
#endif
#if KM305_SERVE
        c.listenAddress = [](const QString& text, QString* why) {
            ListenAddress listen;
            return parseListenAddress(text, &listen, why);
        };
#endif
        c.inspect = ParseInspectCommand;
        return c;
    }();
    return checks;
}

TCommandLine ParseCommandLine(const QStringList& arguments) {
    return ParseCommandLine(arguments, &StationChecksInProcess());
}

TCommandLine ParseCommandLine(const QStringList& argumentsIn, const StationChecks* checks) {
    TCommandLine cl;
    if (argumentsIn.size() <= 1) return cl; // the window, as ever
    if (argumentsIn[1] == QLatin1String("inspect")) {
        if (!checks) cl.mode = TCommandLine::Mode::Unjudged;
        return checks ? inspectCommandLine(argumentsIn, *checks) : cl;
    }
    // --simulate takes an optional value, which the parser cannot express: a bare
    // --simulate means the default set of virtual bridges.
    QStringList arguments = argumentsIn;
    for (QString& a : arguments)
        if (a == QLatin1String("--simulate")) a = QStringLiteral("--simulate=");

    const Options opt;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    describeOptions(parser, opt);
    auto fail = [&cl](const QString& why) {
        cl.mode = TCommandLine::Mode::Error;
        cl.error = why;
        return cl;
    };
    if (!parser.parse(arguments)) return fail(parser.errorText());
    if (parser.isSet(opt.help)) {
        cl.mode = TCommandLine::Mode::Help;
        cl.helpText = parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("km305"));
        return cl;
    }
    if (parser.isSet(opt.version)) {
        cl.mode = TCommandLine::Mode::Version;
        cl.versionText = versionText();
        return cl;
    }
    if (!checks && (parser.isSet(opt.publish) || parser.isSet(opt.publishCa) || parser.isSet(opt.listen))) {
        cl.mode = TCommandLine::Mode::Unjudged;
        return cl;
    }
    for (const QCommandLineOption* named :
         {&opt.screenshot, &opt.trace, &opt.device, &opt.output, &opt.publishCa})
        if (parser.isSet(*named) && parser.value(*named).isEmpty())
            return fail(QStringLiteral("%1: an empty name").arg(dashed(*named)));
    static const StationChecks kNone{};
    const StationChecks& judge = checks ? *checks : kNone; // none asked for: see above
    for (auto read : {readBridgeOptions, readLogOptions, readPublishOptions, readServeOptions,
                      readLimitsOptions, readStoreOptions})
        if (const QString why = read(parser, opt, cl.cli, judge); !why.isEmpty()) return fail(why);
    const QStringList positional = parser.positionalArguments();
    const QString why =
        positional.isEmpty() ? readWindowOptions(parser, opt, cl) : readCommand(parser, opt, positional, cl);
    return why.isEmpty() ? cl : fail(why);
}

bool IsWindowMode(TCommandLine::Mode mode) {
    return mode == TCommandLine::Mode::Window || mode == TCommandLine::Mode::Screenshot;
}

bool IsStationMode(TCommandLine::Mode mode) {
    using Mode = TCommandLine::Mode;
    return mode == Mode::Log || mode == Mode::Convert || mode == Mode::Serve || mode == Mode::Stats ||
           mode == Mode::History || mode == Mode::Inspect;
}

void NameApplication() {
    // No display name: Linux would append it to every window title.
    QCoreApplication::setApplicationName(QStringLiteral("KM305B"));
    QCoreApplication::setApplicationVersion(QLatin1String(KM305_VERSION));
}

namespace {

// The arguments as typed, argv[0] first.
QStringList rawArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    QStringList raw;
#ifdef _WIN32
    // argv is in the ANSI code page; the wide command line keeps every file name.
    int wargc = 0;
    if (wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc)) {
        for (int i = 0; i < wargc; ++i)
            raw << QString::fromWCharArray(wargv[i]);
        LocalFree(wargv);
    }
#else
    for (int i = 0; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
#endif
    return raw;
}

// The command line, read before any platform is loaded. Only Qt's own options (-platform, -style,
// ...) wait for the application to strip them, and they go with the window only; any other argument
// with one dash (-x, -3, -a.txt) is ours to refuse.
TCommandLine readArguments(int argc, char** argv, const StationChecks* checks) {
    QStringList qtOptions;
    TCommandLine cl = ParseCommandLine(WithoutQtOptions(rawArguments(argc, argv), &qtOptions), checks);
    using Mode = TCommandLine::Mode;
    // An unjudged command line is judged whole, Qt's options too, by the station program.
    const bool answered = cl.mode == Mode::Help || cl.mode == Mode::Version || cl.mode == Mode::Error ||
                          cl.mode == Mode::Unjudged;
    if (!answered && !IsWindowMode(cl.mode) && !qtOptions.isEmpty()) {
        cl.mode = Mode::Error;
        cl.error = QStringLiteral("%1 goes with the window (no command)").arg(qtOptions.first());
    }
    return cl;
}

// Help, the version and mistakes need no display nor application object. -1: none of them.
int answerAtOnce(const TCommandLine& cl) {
    switch (cl.mode) {
    case TCommandLine::Mode::Help:
        std::fputs(qPrintable(cl.helpText), stdout);
        return 0;
    case TCommandLine::Mode::Version:
        std::fputs(qPrintable(cl.versionText), stdout);
        return 0;
    case TCommandLine::Mode::Error:
        std::fprintf(stderr, "km305: %s\n", qPrintable(cl.error));
        return 2;
    default:
        return -1;
    }
}

// list and probe: the bridges alone, with Qt Core only.
int runBridgeModes(int argc, char** argv, const TCommandLine& cl) {
    QCoreApplication app(argc, argv);
    NameApplication();
    // Virtual bridges and the trace go in before the hand-off and every device object, and out
    // after them.
    ModeSetup setup;
    if (!setup.start(cl.cli)) return 2;
    int status = 0;
    {
        Handoff handoff; // the composition root's; whatever starts a worker gets it passed down
        status = cl.mode == TCommandLine::Mode::Probe ? RunProbe(cl.cli, cl.json, handoff)
                                                      : RunList(cl.cli, handoff);
    }
    return setup.end(status);
}

} // namespace

int RunMain(int argc, char** argv, const ModeRunners& runners) {
    // A file-size limit makes a write fail (EFBIG), which every save reports, instead of
    // killing the program half-way through one.
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
#ifdef _WIN32
    // Every text goes out as UTF-8 (the manifest makes it the process code page too), so a console
    // shows every file name as it is, whatever the system's ANSI code page.
    SetConsoleOutputCP(CP_UTF8);
#endif
    const TCommandLine cl = readArguments(argc, argv, runners.checks);
    if (const int status = answerAtOnce(cl); status >= 0) return status;
    if (IsWindowMode(cl.mode)) return runners.window(argc, argv, cl);
    if (IsStationMode(cl.mode) || cl.mode == TCommandLine::Mode::Unjudged)
        return runners.station(argc, argv, cl);
    return runBridgeModes(argc, argv, cl);
}

} // namespace km
