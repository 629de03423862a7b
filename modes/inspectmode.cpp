// SPDX-License-Identifier: GPL-3.0-or-later
#include "inspectmode.h"

#include "bridgeoptions.h"
#include "historysink.h"
#include "historystore.h"
#include "journalsink.h"
#if KM305_PUBLISH
#include "mqtttarget.h"
#include "mqtttls.h"
#include "publishsink.h"
#endif
#include "readinglimits.h"
#include "simulation.h"
#include "stdinlines.h"

#include <QCommandLineParser>

#include <cmath>
#include <limits>
#include <vector>

namespace km {

namespace {

// The watch for a reply that never comes while polling back to back: about ten polls' wire time.
constexpr int kBackToBackWatchMs = 200;

// With a value name the option takes an argument, as in --poll MS; without one it is a flag.
QCommandLineOption opt(const char* name, const char* description, const char* value = nullptr) {
    return value
               ? QCommandLineOption(QLatin1String(name), QString::fromUtf8(description), QLatin1String(value))
               : QCommandLineOption(QLatin1String(name), QString::fromUtf8(description));
}

std::optional<double> number(const QString& text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Every option inspect takes, with the text --help shows.
struct InspectOptions {
    // -h and --help form an ordinary option here. ParseInspectCommand checks it and returns the
    // help text in the command.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    QCommandLineOption simulate = opt("simulate",
                                      "Virtual bridges and meters; cp2110:parts=FILE presents the parts "
                                      "FILE lists, cp2110:parts=random:NOMINAL,SPREAD%,N random ones.",
                                      "BRIDGES");
    QCommandLineOption trace = opt("trace", "Append every HID report crossing to FILE.", "FILE");
    QCommandLineOption device = opt("device", "A bridge to inspect with (repeat for several).", "PATH");
    QCommandLineOption all = opt("all", "Every bridge present, one capture each.");
    QCommandLineOption poll = opt("poll", "Poll every MS ms (default: back to back).", "MS");
    QCommandLineOption settle = opt("settle", "Readings in a row within the band (default 3).", "N");
    QCommandLineOption band =
        opt("band", "Display counts (2) or % (0.1%); default the larger of 2 counts and 0.1 %.", "B");
    QCommandLineOption settleTime =
        opt("settle-time", "Seconds in contact before a part is recorded as unstable (default 5).", "S");
    QCommandLineOption partId =
        opt("part-id", "Part IDs: {n} the part's number, {n:0000} padded.", "PATTERN");
    QCommandLineOption ids = opt("ids", "-: one part ID per line from stdin, taken at each capture.", "-");
    QCommandLineOption lot = opt("lot", "The lot, written in each record.", "TEXT");
    QCommandLineOption op = opt("operator", "The operator, written in each record.", "TEXT");
    QCommandLineOption offset =
        opt("offset", "Lead/fixture resistance subtracted before judging (e.g. 0.35m).", "VALUE");
    QCommandLineOption temperature = opt("temperature", "The part's temperature, °C.", "C");
    QCommandLineOption material = opt("material", "cu (234.5), al (228) or K, for --temperature.", "cu|al|K");
    QCommandLineOption refTemperature =
        opt("ref-temperature", "The temperature values are referred to (default 20).", "C");
    QCommandLineOption limits = opt("limits", "Judge the corrected value against LO:HI.", "LO:HI");
    QCommandLineOption nominal = opt("nominal", "Limits as a nominal (with --tolerance).", "N");
    QCommandLineOption tolerance = opt("tolerance", "The nominal's tolerance, 0.5% or 0.5m.", "T");
    QCommandLineOption count = opt("count", "Stop after N parts (of each meter).", "N");
    QCommandLineOption output = opt(
        "output",
        "The records in FILE (.csv), on disk as they come; {serial} or {device} for several meters.", "FILE");
    QCommandLineOption onVerdict =
        opt("on-verdict",
            "Run PROGRAM (no shell) after each record: verdict, part ID and corrected ohms as arguments, the "
            "record in KM305_PART_* variables; one at a time, 10 s at most each.",
            "PROGRAM");
    QCommandLineOption publish =
        opt("publish",
            "Each record also to an MQTT broker, mqtt[s]://HOST[:PORT]/PREFIX, topic PREFIX/<serial>/part "
            "(credentials as for log).",
            "URL");
    QCommandLineOption publishQos = opt("publish-qos", "The records' MQTT QoS, 0 (default) or 1.", "0|1");
    QCommandLineOption publishCa = opt("publish-ca", "With mqtts://, a PEM bundle of CAs to trust.", "FILE");
    QCommandLineOption publishDrain =
        opt("publish-drain", "At the end, the seconds the broker gets to take what is queued (default 5).",
            "SECONDS");
    QCommandLineOption format =
        opt("format", "The printed records as text (default) or jsonl.", "text|jsonl");
    QCommandLineOption rotate =
        opt("rotate",
            "A new --output file each day (daily) or before one would pass SIZE (e.g. 10M, 1G), named "
            "FILE-YYYY-MM-DD[-N].csv.",
            "daily|SIZE");
    QCommandLineOption store =
        opt("store",
            "The station database the records go to: sqlite:PATH, postgresql://USER@HOST[:PORT]/DB or none "
            "(default: the station's own file, ~/.local/share/km305/station.sqlite).",
            "URL");

    // In --help's order.
    std::vector<const QCommandLineOption*> everything() const {
        // An option left out of this list is never given to the parser.
        return {&help,        &simulate,   &trace,          &device,  &all,        &poll,      &settle,
                &band,        &settleTime, &partId,         &ids,     &lot,        &op,        &offset,
                &temperature, &material,   &refTemperature, &limits,  &nominal,    &tolerance, &count,
                &output,      &format,     &onVerdict,      &publish, &publishQos, &publishCa, &publishDrain,
                &store,       &rotate};
    }
    // Read but left out of --help: refused with a reason where this build lacks what they need.
    bool absent(const QCommandLineOption* o) const {
        // The publishing options are hidden in a build without MQTT, and --ids is hidden where
        // StdinLines is unavailable. Both are still parsed, so their readers can refuse them with
        // a reason.
        const bool publishing = o == &publish || o == &publishQos || o == &publishCa || o == &publishDrain;
        return (!KM305_PUBLISH && publishing) || (o == &ids && !StdinLines::available());
    }
};

// Each reader fills its part of the command and returns why the options cannot be used (empty: fine),
// in the order the mistakes are told.

QString readBridgeChoice(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    // Fills simulate, trace, devices and all first. Then it refuses --all together with --device,
    // or a device named twice.
    if (QString why = readBridges(p, {opt.simulate, opt.trace, opt.device, opt.all}, c); !why.isEmpty())
        return why;
    return bridgeChoiceRefusal(c.devices, c.all);
}

// An integer option's value within [lo, hi] into *out; otherwise the option's rule as the reason.
template <typename Int>
QString readWhole(const QCommandLineParser& p, const QCommandLineOption& o, Int lo, Int hi, Int* out,
                  const char* rule) {
    // An option that is not given leaves *out at the command's default. Text that is not a whole
    // number, or lies outside [lo, hi], gives the rule under the option's long name. For example,
    // --poll 10 gives "--poll: a whole number of ms from 20 to 3600000".
    if (!p.isSet(o)) return {};
    bool ok = false;
    const qlonglong v = p.value(o).toLongLong(&ok);
    if (!ok || v < lo || v > hi)
        return QStringLiteral("--%1: %2").arg(o.names().constLast(), QLatin1String(rule));
    *out = Int(v);
    return {};
}

// How a part is captured: the polling, --settle, --band and --settle-time.
QString readCapture(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    InspectSettings& s = c.settings;
    if (QString why =
            readWhole(p, opt.poll, 20, 3600000, &s.pollMs, "a whole number of ms from 20 to 3600000");
        !why.isEmpty())
        return why;
    if (QString why =
            readWhole(p, opt.settle, 1, 1000, &s.capture.settle, "a whole number of readings from 1 to 1000");
        !why.isEmpty())
        return why;
    if (p.isSet(opt.band)) {
        QString why;
        const auto b = capture::parseBand(p.value(opt.band), &why);
        if (!b) return QStringLiteral("--band: %1").arg(why);
        s.capture.band = *b;
    }
    if (p.isSet(opt.settleTime)) {
        const auto seconds = number(p.value(opt.settleTime));
        // Only seconds in (0, 3600] are taken. 2.5 becomes 2500 ms, rounded to the nearest
        // millisecond.
        if (!seconds || *seconds <= 0 || *seconds > 3600)
            return QStringLiteral("--settle-time: seconds, above 0 and up to 3600");
        s.capture.settleTimeMs = qint64(std::llround(*seconds * 1000));
    }
    // The gap allowed between readings is three polls but never below 2 s. Polling every 1000 ms
    // gives 3000 ms, and every 500 ms gives 2000 ms.
    s.capture.maxGapMs = std::max<qint64>(2000, 3 * qint64(s.pollMs));
    return {};
}

// What each record says of its part: --part-id or --ids, --lot and --operator.
QString readPartNames(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    InspectSettings& s = c.settings;
    // Both name the parts, so giving both is refused before either is read.
    if (p.isSet(opt.partId) && p.isSet(opt.ids)) return QStringLiteral("--part-id or --ids, not both");
    if (p.isSet(opt.partId)) {
        QString why;
        const auto pattern = capture::PartIdPattern::parse(p.value(opt.partId), &why);
        if (!pattern) return QStringLiteral("--part-id: %1").arg(why);
        s.partId = *pattern;
    }
    if (p.isSet(opt.ids)) {
        // Stdin is the only source of IDs.
        if (p.value(opt.ids) != QLatin1String("-"))
            return QStringLiteral("--ids: - (stdin) is the one source");
        // The same check that hides --ids from help refuses it here.
        if (!StdinLines::available()) return QStringLiteral("--ids - is not available in this build");
        s.idsFromStdin = true;
    }
    // An absent --lot or --operator leaves empty text.
    s.lot = p.value(opt.lot);
    s.operatorName = p.value(opt.op);
    return {};
}

// What is made of a value before it is judged: --offset, and --temperature with --material.
QString readCorrection(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    InspectSettings& s = c.settings;
    if (p.isSet(opt.offset)) {
        QString why;
        const auto v = parseSiValue(p.value(opt.offset), &why);
        if (!v) return QStringLiteral("--offset: %1").arg(why);
        s.offsetOhms = *v;
    }
    // Comparing the two isSet results refuses either option without the other.
    if (p.isSet(opt.temperature) != p.isSet(opt.material))
        return QStringLiteral("--temperature and --material go together");
    if (p.isSet(opt.refTemperature) && !p.isSet(opt.temperature))
        return QStringLiteral("--ref-temperature goes with --temperature and --material");
    // Without a temperature no correction is made, and the reference temperature is not read.
    if (!p.isSet(opt.temperature)) return {};
    const auto t = number(p.value(opt.temperature));
    if (!t) return QStringLiteral("--temperature: a number of °C");
    // The reference defaults to 20 °C, as --help says.
    double ref = 20;
    if (p.isSet(opt.refTemperature)) {
        const auto r = number(p.value(opt.refTemperature));
        if (!r) return QStringLiteral("--ref-temperature: a number of °C");
        ref = *r;
    }
    QString why;
    // makeCorrection judges the material; its reason is reported under both option names.
    const auto correction = capture::makeCorrection(*t, p.value(opt.material), ref, &why);
    if (!correction) return QStringLiteral("--material/--temperature: %1").arg(why);
    s.temperature = correction;
    return {};
}

QString readLimits(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    const bool range = p.isSet(opt.limits), nom = p.isSet(opt.nominal), tol = p.isSet(opt.tolerance);
    // A range excludes a nominal or a tolerance, and a nominal and tolerance must come together.
    // So at most one way of giving limits reaches the parsing below.
    if (range && (nom || tol)) return QStringLiteral("--limits or --nominal with --tolerance, not both");
    if (nom != tol) return QStringLiteral("--nominal and --tolerance go together");
    QString why;
    std::optional<Limits> l;
    // l is assigned inside the test. A parse that fails returns its reason, and one that succeeds
    // keeps its limits.
    if (range && !(l = parseLimits(p.value(opt.limits), &why)))
        return QStringLiteral("--limits: %1").arg(why);
    if (nom && !(l = limitsFromNominal(p.value(opt.nominal), p.value(opt.tolerance), &why)))
        return QStringLiteral("--nominal/--tolerance: %1").arg(why);
    // When no limit option is given, the settings' limits are left untouched.
    if (l) c.settings.limits = *l;
    return {};
}

// When the run ends and what follows each record on this machine: --count, --format, --on-verdict.
QString readRun(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    InspectSettings& s = c.settings;
    // --count has no upper bound other than qint64's range.
    if (QString why = readWhole(p, opt.count, qint64(1), std::numeric_limits<qint64>::max(), &s.count,
                                "a whole number of parts from 1");
        !why.isEmpty())
        return why;
    if (p.isSet(opt.format)) {
        const QString f = p.value(opt.format);
        if (f != QLatin1String("text") && f != QLatin1String("jsonl"))
            return QStringLiteral("--format: text or jsonl");
        s.jsonl = f == QLatin1String("jsonl");
    }
    if (p.isSet(opt.onVerdict)) {
        QString why;
        s.onVerdict = VerdictHook::resolve(p.value(opt.onVerdict), &why);
        // An empty resolved hook means PROGRAM could not be resolved, and why holds the reason.
        if (s.onVerdict.isEmpty()) return QStringLiteral("--on-verdict: %1").arg(why);
    }
    return {};
}

QString readPublish(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    // Without --publish, its companion options are refused rather than ignored.
    if (!p.isSet(opt.publish)) {
        if (p.isSet(opt.publishQos) || p.isSet(opt.publishCa) || p.isSet(opt.publishDrain))
            return QStringLiteral("--publish-qos, --publish-ca and --publish-drain need --publish");
        return {};
    }
#if KM305_PUBLISH
    MqttTarget target;
    QString why;
    if (!parseMqttUrl(p.value(opt.publish), &target, &why)) return QStringLiteral("--publish: %1").arg(why);
    c.publishUrl = p.value(opt.publish);
    if (p.isSet(opt.publishCa)) {
        if (!target.tls) return QStringLiteral("--publish-ca goes with an mqtts:// --publish");
        if (!mqttCaFileUsable(p.value(opt.publishCa), &why))
            return QStringLiteral("--publish-ca: %1").arg(why);
        c.publishCa = p.value(opt.publishCa);
    }
#else
    // In a build without MQTT, --publish ends here, so the QoS and drain options below are read
    // only when publishing exists.
    return QStringLiteral("--publish is not available in this build");
#endif
    if (p.isSet(opt.publishQos)) {
        const QString q = p.value(opt.publishQos);
        if (q != QLatin1String("0") && q != QLatin1String("1"))
            return QStringLiteral("--publish-qos: 0 or 1");
        // Only "0" or "1" reach toInt.
        c.publishQos = q.toInt();
    }
    // The drain is 0 to 3600 seconds. When unset, the command's default stays.
    return readWhole(p, opt.publishDrain, 0, 3600, &c.publishDrainSeconds,
                     "a whole number of seconds from 0 to 3600");
}

QString readStore(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    // A given --store is parsed as given. Otherwise the station's own SQLite file is used when
    // storing is available. With neither, the target stays unset and RunInspect stores nothing.
    if (p.isSet(opt.store)) {
        QString why;
        if (!history::parseStoreUrl(p.value(opt.store), &c.store, &why))
            return QStringLiteral("--store: %1").arg(why);
    } else if (history::storeAvailable()) {
        c.store.kind = history::StoreTarget::Kind::Sqlite;
        c.store.path = history::defaultStorePath();
        // The URL is built from the path, so it reads sqlite:PATH like one given on the command
        // line.
        c.store.url = QStringLiteral("sqlite:") + c.store.path;
    }
    return {};
}

// The records' file: --output and --rotate.
QString readOutput(const QCommandLineParser& p, const InspectOptions& opt, InspectCommand& c) {
    InspectSettings& s = c.settings;
    s.output = p.value(opt.output);
    QString why;
    if (p.isSet(opt.rotate)) {
        // --rotate is refused without --output before its value is parsed.
        if (s.output.isEmpty()) return QStringLiteral("--rotate needs --output");
        if (!ParseRotation(p.value(opt.rotate), &s.rotation, &why))
            return QStringLiteral("--rotate: %1").arg(why);
    }
    if (s.output.isEmpty()) return {};
    // CheckOutputPattern is told whether several meters will write, by the same test as
    // TCliOptions::severalMeters.
    if (!CheckOutputPattern(s.output, c.all || c.devices.size() > 1, &why))
        return QStringLiteral("--output: %1").arg(why);
    // Checked again per meter once the names are filled in.
    if (!s.output.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) && !PartJournal::check(s.output, &why))
        return QStringLiteral("--output: %1").arg(why);
    return {};
}

} // namespace

bool ParseInspectCommand(const QStringList& argumentsIn, InspectCommand* c, QString* why) {
    // A bare --simulate becomes --simulate= before parsing. argumentsIn is kept as given for the
    // recorded command line.
    const QStringList arguments = withSimulateValue(argumentsIn);
    const InspectOptions opt;
    QCommandLineParser p;
    // Single-dash words such as -device are read as long options.
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const QCommandLineOption* o : opt.everything()) {
        QCommandLineOption shown = *o;
        // Hidden options are still added, so giving one is parsed and then refused by its reader.
        if (opt.absent(o)) shown.setFlags(QCommandLineOption::HiddenFromHelp);
        p.addOption(shown);
    }
    // The command word itself is the only positional argument expected.
    p.addPositionalArgument(QStringLiteral("inspect"), QStringLiteral("one record per part"));
    if (!p.parse(arguments)) {
        *why = p.errorText();
        return false;
    }
    // --help wins over every other option: nothing else is checked once it is given.
    if (p.isSet(opt.help)) {
        c->help = true;
        // The parser's placeholder for the program's name is replaced by km305.
        c->helpText = p.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("km305"));
        return true;
    }
    const QStringList positional = p.positionalArguments();
    // A second positional argument is reported by its text.
    if (positional.size() != 1) {
        *why = QStringLiteral("unexpected argument: %1").arg(positional.value(1));
        return false;
    }
    // An empty value for --trace, --device or --output is refused up front, under the option's
    // long name.
    for (const QCommandLineOption* named : {&opt.trace, &opt.device, &opt.output})
        if (p.isSet(*named) && p.value(*named).isEmpty()) {
            *why = QStringLiteral("--%1: an empty name").arg(named->names().constLast());
            return false;
        }
    // The arguments after the program name, joined by spaces, go with the records to the store.
    c->arguments = argumentsIn.mid(1).join(u' ');
    // The readers run in this order, and the first refusal is the one reported. readOutput runs
    // after readBridgeChoice because it uses devices and all.
    for (auto read : {readBridgeChoice, readCapture, readPartNames, readCorrection, readLimits, readRun,
                      readPublish, readStore, readOutput})
        if (QString w = read(p, opt, *c); !w.isEmpty()) {
            *why = w;
            return false;
        }
    return true;
}

int RunInspect(const InspectCommand& c, Handoff& handoff) {
    const InspectSettings& s = c.settings;
#if KM305_PUBLISH
    // Refused before any bridge is looked at (credentials from the environment).
    std::unique_ptr<PublishSink> publish;
    // A refusal gives status 2 before any bridge is chosen.
    if (!c.publishUrl.isEmpty()) {
        QString why;
        PublishOptions po{c.publishUrl, c.publishQos, c.publishCa, c.publishDrainSeconds};
        // This sink publishes the records handed to it, not readings, under the leaf part:
        // PREFIX/<serial>/part, as --help gives it.
        po.readings = false;
        po.leaf = QStringLiteral("part");
        publish = PublishSink::create(po, &why);
        if (!publish) {
            tellUser(why);
            return 2;
        }
    }
#endif
    StationOptions options;
    options.devices = c.devices;
    options.all = c.all;
    // With back-to-back polling (pollMs 0 or less), the station's interval is the 200 ms watch for
    // a reply that never comes.
    options.intervalMs = s.pollMs > 0 ? s.pollMs : kBackToBackWatchMs;
    options.repeat = true;
    Station station(handoff, options);
    // When no bridge is chosen, the status is 1.
    if (!station.choose()) return 1;
    auto sink = std::make_unique<InspectSink>(s);
    // The station takes ownership of the sink. This raw pointer is what the callbacks and the ID
    // reader use while the station lives, through station.run().
    InspectSink* inspect = sink.get();
    station.addSink(std::move(sink));
#if KM305_PUBLISH
    // After the inspection's own end: records still written then are handed to the broker too.
    if (publish) {
        PublishSink* publisher = publish.get();
        // Records reach the broker through this callback, not through the station's flow of
        // readings.
        inspect->publishRecord = [publisher](const StationMeter& meter, const QByteArray& json) {
            publisher->publish(meter, json);
        };
        station.addSink(std::move(publish));
    }
#endif
    if (c.store.isSet()) {
        // After the inspection, so it finishes later: records written at the inspection's end are
        // stored too. The store is opened (and a server asked) before any bridge is.
        auto history = std::make_unique<HistorySink>(c.store, c.arguments, 10, false);
        HistorySink* h = history.get();
        // The inspection sink stores each record through this callback, and the HistorySink's
        // result and reason are passed back to it.
        inspect->storeRecord = [h](const StationMeter& meter, const PartRecord& record, QString* why) {
            return h->record(meter, record, why);
        };
        station.addSink(std::move(history));
    }
    std::unique_ptr<StdinLines> ids;
    // The stdin reader hands each line to the inspection as the next part ID and tells it when
    // input ends.
    if (s.idsFromStdin)
        ids = std::make_unique<StdinLines>([inspect](const QString& id) { inspect->takeId(id); },
                                           [inspect] { inspect->idsEnded(); });
    // run() returns the exit status. Afterwards ids is destroyed before station, in reverse order
    // of declaration.
    return station.run();
}

} // namespace km
