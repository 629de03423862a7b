// SPDX-License-Identifier: GPL-3.0-or-later
#include "inspectmode.h"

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

namespace km {

namespace {

// The watch for a reply that never comes while polling back to back: about ten polls' wire time.
constexpr int kBackToBackWatchMs = 200;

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

} // namespace

bool ParseInspectCommand(const QStringList& argumentsIn, InspectCommand* c, QString* why) {
    QStringList arguments = argumentsIn;
    for (QString& a : arguments)
        if (a == QLatin1String("--simulate")) a = QStringLiteral("--simulate=");
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption simulate =
        opt("simulate",
            "Virtual bridges and meters; cp2110:parts=FILE presents the parts "
            "FILE lists, cp2110:parts=random:NOMINAL,SPREAD%,N random ones.",
            "BRIDGES");
    const QCommandLineOption trace = opt("trace", "Append every HID report crossing to FILE.", "FILE");
    const QCommandLineOption device = opt("device", "A bridge to inspect with (repeat for several).", "PATH");
    const QCommandLineOption all = opt("all", "Every bridge present, one capture each.");
    const QCommandLineOption poll = opt("poll", "Poll every MS ms (default: back to back).", "MS");
    const QCommandLineOption settle = opt("settle", "Readings in a row within the band (default 3).", "N");
    const QCommandLineOption band =
        opt("band", "Display counts (2) or % (0.1%); default the larger of 2 counts and 0.1 %.", "B");
    const QCommandLineOption settleTime =
        opt("settle-time", "Seconds in contact before a part is recorded as unstable (default 5).", "S");
    const QCommandLineOption partId =
        opt("part-id", "Part IDs: {n} the part's number, {n:0000} padded.", "PATTERN");
    const QCommandLineOption ids =
        opt("ids", "-: one part ID per line from stdin, taken at each capture.", "-");
    const QCommandLineOption lot = opt("lot", "The lot, written in each record.", "TEXT");
    const QCommandLineOption op = opt("operator", "The operator, written in each record.", "TEXT");
    const QCommandLineOption offset =
        opt("offset", "Lead/fixture resistance subtracted before judging (e.g. 0.35m).", "VALUE");
    const QCommandLineOption temperature = opt("temperature", "The part's temperature, °C.", "C");
    const QCommandLineOption material =
        opt("material", "cu (234.5), al (228) or K, for --temperature.", "cu|al|K");
    const QCommandLineOption refTemperature =
        opt("ref-temperature", "The temperature values are referred to (default 20).", "C");
    const QCommandLineOption limits = opt("limits", "Judge the corrected value against LO:HI.", "LO:HI");
    const QCommandLineOption nominal = opt("nominal", "Limits as a nominal (with --tolerance).", "N");
    const QCommandLineOption tolerance = opt("tolerance", "The nominal's tolerance, 0.5% or 0.5m.", "T");
    const QCommandLineOption count = opt("count", "Stop after N parts (of each meter).", "N");
    const QCommandLineOption output = opt(
        "output",
        "The records in FILE (.csv), on disk as they come; {serial} or {device} for several meters.", "FILE");
    const QCommandLineOption onVerdict =
        opt("on-verdict",
            "Run PROGRAM (no shell) after each record: verdict, part ID and corrected ohms as arguments, the "
            "record in KM305_PART_* variables; one at a time, 10 s at most each.",
            "PROGRAM");
    const QCommandLineOption publish =
        opt("publish",
            "Each record also to an MQTT broker, mqtt[s]://HOST[:PORT]/PREFIX, topic PREFIX/<serial>/part "
            "(credentials as for log).",
            "URL");
    const QCommandLineOption publishQos =
        opt("publish-qos", "The records' MQTT QoS, 0 (default) or 1.", "0|1");
    const QCommandLineOption publishCa =
        opt("publish-ca", "With mqtts://, a PEM bundle of CAs to trust.", "FILE");
    const QCommandLineOption publishDrain =
        opt("publish-drain", "At the end, the seconds the broker gets to take what is queued (default 5).",
            "SECONDS");
    const QCommandLineOption format =
        opt("format", "The printed records as text (default) or jsonl.", "text|jsonl");
    const QCommandLineOption rotate =
        opt("rotate",
            "A new --output file each day (daily) or before one would pass SIZE (e.g. 10M, 1G), named "
            "FILE-YYYY-MM-DD[-N].csv.",
            "daily|SIZE");
    const QCommandLineOption store =
        opt("store",
            "The station database the records go to: sqlite:PATH, postgresql://USER@HOST[:PORT]/DB or none "
            "(default: the station's own file, ~/.local/share/km305/station.sqlite).",
            "URL");

    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const QCommandLineOption* o :
         {&help,           &simulate,   &trace,     &device,       &all,   &poll,   &settle,      &band,
          &settleTime,     &partId,     &ids,       &lot,          &op,    &offset, &temperature, &material,
          &refTemperature, &limits,     &nominal,   &tolerance,    &count, &output, &format,      &onVerdict,
          &publish,        &publishQos, &publishCa, &publishDrain, &store, &rotate}) {
        // --help shows what this build has; an option it lacks is still read, to be refused with a reason.
        const bool absent = (!KM305_PUBLISH &&
                             (o == &publish || o == &publishQos || o == &publishCa || o == &publishDrain)) ||
                            (o == &ids && !StdinLines::available());
        QCommandLineOption shown = *o;
        if (absent) shown.setFlags(QCommandLineOption::HiddenFromHelp);
        p.addOption(shown);
    }
    p.addPositionalArgument(QStringLiteral("inspect"), QStringLiteral("one record per part"));
    if (!p.parse(arguments)) {
        *why = p.errorText();
        return false;
    }
    if (p.isSet(help)) {
        c->help = true;
        c->helpText = p.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("km305"));
        return true;
    }
    const QStringList positional = p.positionalArguments();
    if (positional.size() != 1) {
        *why = QStringLiteral("unexpected argument: %1").arg(positional.value(1));
        return false;
    }
    auto fail = [why](const QString& text) {
        *why = text;
        return false;
    };
    for (const QCommandLineOption* named : {&trace, &device, &output})
        if (p.isSet(*named) && p.value(*named).isEmpty())
            return fail(QStringLiteral("--%1: an empty name").arg(named->names().constLast()));
    InspectSettings& s = c->settings;
    c->arguments = argumentsIn.mid(1).join(u' ');
    c->simulate = p.isSet(simulate);
    c->simulateBridges = p.value(simulate);
    if (c->simulate && !sim::parseBridgeEntries(c->simulateBridges, why))
        return fail(QStringLiteral("--simulate: %1").arg(*why));
    c->trace = p.value(trace);
    c->devices = p.values(device);
    c->all = p.isSet(all);
    if (c->all && !c->devices.isEmpty()) return fail(QStringLiteral("--all or --device, not both"));
    for (qsizetype i = 0; i < c->devices.size(); ++i)
        if (c->devices.indexOf(c->devices[i], i + 1) > 0)
            return fail(QStringLiteral("--device %1 is named twice").arg(c->devices[i]));
    if (p.isSet(poll)) {
        bool ok = false;
        s.pollMs = p.value(poll).toInt(&ok);
        if (!ok || s.pollMs < 20 || s.pollMs > 3600000)
            return fail(QStringLiteral("--poll: a whole number of ms from 20 to 3600000"));
    }
    if (p.isSet(settle)) {
        bool ok = false;
        s.capture.settle = p.value(settle).toInt(&ok);
        if (!ok || s.capture.settle < 1 || s.capture.settle > 1000)
            return fail(QStringLiteral("--settle: a whole number of readings from 1 to 1000"));
    }
    if (p.isSet(band)) {
        QString bandWhy;
        const auto b = capture::parseBand(p.value(band), &bandWhy);
        if (!b) return fail(QStringLiteral("--band: %1").arg(bandWhy));
        s.capture.band = *b;
    }
    if (p.isSet(settleTime)) {
        const auto seconds = number(p.value(settleTime));
        if (!seconds || *seconds <= 0 || *seconds > 3600)
            return fail(QStringLiteral("--settle-time: seconds, above 0 and up to 3600"));
        s.capture.settleTimeMs = qint64(std::llround(*seconds * 1000));
    }
    s.capture.maxGapMs = std::max<qint64>(2000, 3 * qint64(s.pollMs));
    if (p.isSet(partId) && p.isSet(ids)) return fail(QStringLiteral("--part-id or --ids, not both"));
    if (p.isSet(partId)) {
        QString idWhy;
        const auto pattern = capture::PartIdPattern::parse(p.value(partId), &idWhy);
        if (!pattern) return fail(QStringLiteral("--part-id: %1").arg(idWhy));
        s.partId = *pattern;
    }
    if (p.isSet(ids)) {
        if (p.value(ids) != QLatin1String("-"))
            return fail(QStringLiteral("--ids: - (stdin) is the one source"));
        if (!StdinLines::available()) return fail(QStringLiteral("--ids - is not available in this build"));
        s.idsFromStdin = true;
    }
    s.lot = p.value(lot);
    s.operatorName = p.value(op);
    if (p.isSet(offset)) {
        QString offsetWhy;
        const auto v = parseSiValue(p.value(offset), &offsetWhy);
        if (!v) return fail(QStringLiteral("--offset: %1").arg(offsetWhy));
        s.offsetOhms = *v;
    }
    if (p.isSet(temperature) != p.isSet(material))
        return fail(QStringLiteral("--temperature and --material go together"));
    if (p.isSet(refTemperature) && !p.isSet(temperature))
        return fail(QStringLiteral("--ref-temperature goes with --temperature and --material"));
    if (p.isSet(temperature)) {
        const auto t = number(p.value(temperature));
        if (!t) return fail(QStringLiteral("--temperature: a number of °C"));
        double ref = 20;
        if (p.isSet(refTemperature)) {
            const auto r = number(p.value(refTemperature));
            if (!r) return fail(QStringLiteral("--ref-temperature: a number of °C"));
            ref = *r;
        }
        QString tWhy;
        const auto correction = capture::makeCorrection(*t, p.value(material), ref, &tWhy);
        if (!correction) return fail(QStringLiteral("--material/--temperature: %1").arg(tWhy));
        s.temperature = correction;
    }
    const bool range = p.isSet(limits), nom = p.isSet(nominal), tol = p.isSet(tolerance);
    if (range && (nom || tol))
        return fail(QStringLiteral("--limits or --nominal with --tolerance, not both"));
    if (nom != tol) return fail(QStringLiteral("--nominal and --tolerance go together"));
    QString limitsWhy;
    std::optional<Limits> l;
    if (range && !(l = parseLimits(p.value(limits), &limitsWhy)))
        return fail(QStringLiteral("--limits: %1").arg(limitsWhy));
    if (nom && !(l = limitsFromNominal(p.value(nominal), p.value(tolerance), &limitsWhy)))
        return fail(QStringLiteral("--nominal/--tolerance: %1").arg(limitsWhy));
    if (l) s.limits = *l;
    if (p.isSet(count)) {
        bool ok = false;
        s.count = p.value(count).toLongLong(&ok);
        if (!ok || s.count < 1) return fail(QStringLiteral("--count: a whole number of parts from 1"));
    }
    if (p.isSet(format)) {
        const QString f = p.value(format);
        if (f != QLatin1String("text") && f != QLatin1String("jsonl"))
            return fail(QStringLiteral("--format: text or jsonl"));
        s.jsonl = f == QLatin1String("jsonl");
    }
    if (p.isSet(onVerdict)) {
        QString hookWhy;
        s.onVerdict = VerdictHook::resolve(p.value(onVerdict), &hookWhy);
        if (s.onVerdict.isEmpty()) return fail(QStringLiteral("--on-verdict: %1").arg(hookWhy));
    }
    if (p.isSet(publish)) {
#if KM305_PUBLISH
        MqttTarget target;
        QString mqttWhy;
        if (!parseMqttUrl(p.value(publish), &target, &mqttWhy))
            return fail(QStringLiteral("--publish: %1").arg(mqttWhy));
        c->publishUrl = p.value(publish);
        if (p.isSet(publishCa)) {
            if (!target.tls) return fail(QStringLiteral("--publish-ca goes with an mqtts:// --publish"));
            if (!mqttCaFileUsable(p.value(publishCa), &mqttWhy))
                return fail(QStringLiteral("--publish-ca: %1").arg(mqttWhy));
            c->publishCa = p.value(publishCa);
        }
#else
        return fail(QStringLiteral("--publish is not available in this build"));
#endif
    } else if (p.isSet(publishQos) || p.isSet(publishCa) || p.isSet(publishDrain)) {
        return fail(QStringLiteral("--publish-qos, --publish-ca and --publish-drain need --publish"));
    }
    if (p.isSet(publishQos)) {
        const QString q = p.value(publishQos);
        if (q != QLatin1String("0") && q != QLatin1String("1"))
            return fail(QStringLiteral("--publish-qos: 0 or 1"));
        c->publishQos = q.toInt();
    }
    if (p.isSet(publishDrain)) {
        bool ok = false;
        c->publishDrainSeconds = p.value(publishDrain).toInt(&ok);
        if (!ok || c->publishDrainSeconds < 0 || c->publishDrainSeconds > 3600)
            return fail(QStringLiteral("--publish-drain: a whole number of seconds from 0 to 3600"));
    }
    if (p.isSet(store)) {
        QString storeWhy;
        if (!history::parseStoreUrl(p.value(store), &c->store, &storeWhy))
            return fail(QStringLiteral("--store: %1").arg(storeWhy));
    } else if (history::storeAvailable()) {
        c->store.kind = history::StoreTarget::Kind::Sqlite;
        c->store.path = history::defaultStorePath();
        c->store.url = QStringLiteral("sqlite:") + c->store.path;
    }
    s.output = p.value(output);
    if (p.isSet(rotate)) {
        if (s.output.isEmpty()) return fail(QStringLiteral("--rotate needs --output"));
        QString rotateWhy;
        if (!ParseRotation(p.value(rotate), &s.rotation, &rotateWhy))
            return fail(QStringLiteral("--rotate: %1").arg(rotateWhy));
    }
    if (!s.output.isEmpty()) {
        QString outWhy;
        if (!CheckOutputPattern(s.output, c->all || c->devices.size() > 1, &outWhy))
            return fail(QStringLiteral("--output: %1").arg(outWhy));
        // Checked again per meter once the names are filled in.
        if (!s.output.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) &&
            !PartJournal::check(s.output, &outWhy))
            return fail(QStringLiteral("--output: %1").arg(outWhy));
    }
    return true;
}

int RunInspect(const InspectCommand& c, Handoff& handoff) {
    const InspectSettings& s = c.settings;
#if KM305_PUBLISH
    // Refused before any bridge is looked at (credentials from the environment).
    std::unique_ptr<PublishSink> publish;
    if (!c.publishUrl.isEmpty()) {
        QString why;
        PublishOptions po{c.publishUrl, c.publishQos, c.publishCa, c.publishDrainSeconds};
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
    options.intervalMs = s.pollMs > 0 ? s.pollMs : kBackToBackWatchMs;
    options.repeat = true;
    Station station(handoff, options);
    if (!station.choose()) return 1;
    auto sink = std::make_unique<InspectSink>(s);
    InspectSink* inspect = sink.get();
    station.addSink(std::move(sink));
#if KM305_PUBLISH
    // After the inspection's own end: records still written then are handed to the broker too.
    if (publish) {
        PublishSink* publisher = publish.get();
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
        inspect->storeRecord = [h](const StationMeter& meter, const PartRecord& record, QString* why) {
            return h->record(meter, record, why);
        };
        station.addSink(std::move(history));
    }
    std::unique_ptr<StdinLines> ids;
    if (s.idsFromStdin)
        ids = std::make_unique<StdinLines>([inspect](const QString& id) { inspect->takeId(id); },
                                           [inspect] { inspect->idsEnded(); });
    return station.run();
}

} // namespace km
