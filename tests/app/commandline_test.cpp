// SPDX-License-Identifier: GPL-3.0-or-later
// km305's command line and the screenshot mode.
#include "commandline.h"
#include "intervalrules.h"
#include "stdinlines.h"
#include "storeurl.h"
#include "windowmodes.h"

#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace km;
using Mode = TCommandLine::Mode;

// Table-driven: each argument list is parsed twice, once in full and once with nullptr as the
// second argument (the lean parse), and the full parse must reach the listed mode. Rows marked
// Error also check that the message is not empty. The --publish row expects Log only when
// KM305_PUBLISH is set, so the same table holds in builds with and without MQTT.
TEST(CommandLine, Modes) {
    const struct {
        QStringList args;
        Mode mode;
    } cases[] = {
        {{"km305"}, Mode::Window},
        {{"km305", "--screenshot", "a.png"}, Mode::Screenshot},
        {{"km305", "--screenshot=a.png", "--frame", "AB CD 07 FF 00 12 34"}, Mode::Screenshot},
        {{"km305", "--help"}, Mode::Help},
        {{"km305", "--version"}, Mode::Version},
        {{"km305", "--frame", "ABCD"}, Mode::Error},                         // a frame without a screenshot
        {{"km305", "--screenshot", "a.png", "--frame", "ABC"}, Mode::Error}, // odd digits
        {{"km305", "--screenshot", "a.png", "--frame", "zz"}, Mode::Error},
        {{"km305", "--screenshot"}, Mode::Error}, // FILE missing
        {{"km305", "--bogus"}, Mode::Error},
        {{"km305", "bogus"}, Mode::Error},
        {{"km305", "--device", "/dev/hidraw3"}, Mode::Window},
        {{"km305", "--simulate", "--device=sim:hidraw1"}, Mode::Window},
        {{"km305", "--device", "/dev/hidraw3", "--device", "/dev/hidraw4"}, Mode::Error}, // one per window
        {{"km305", "--device"}, Mode::Error},                                             // PATH missing
        {{"km305", "--device", ""}, Mode::Error},
        {{"km305", "--device", "/dev/hidraw3", "--count", "3"}, Mode::Error}, // --count goes with log
        {{"km305", "--screenshot", "a.png", "--device", "/dev/hidraw3"}, Mode::Error},
        {{"km305", "list", "--device", "/dev/hidraw3"}, Mode::Error},
        {{"km305", "probe", "--device", "/dev/hidraw3"}, Mode::Error},
        // Options a mode would ignore are refused.
        {{"km305", "convert", "a.txt", "b.txt", "--trace", "t.log"}, Mode::Error},
        {{"km305", "convert", "a.txt", "b.txt", "--simulate"}, Mode::Error},
        {{"km305", "--screenshot", "a.png", "--trace", "t.log"}, Mode::Error},
        {{"km305", "--screenshot", "a.png", "--simulate"}, Mode::Error},
        {{"km305", "--simulate=bogus"}, Mode::Error},
        {{"km305", "log", "--simulate", "--append"}, Mode::Error}, // --append needs --output
        {{"km305", "log", "--output", "a.txt", "--append", "--overwrite"}, Mode::Error},
        {{"km305", "log", "--output", "a.txt", "--append"}, Mode::Log},
        {{"km305", "log", "--device", "/dev/hidraw3"}, Mode::Log},
        {{"km305", "serve", "--simulate=cp2110*2", "--listen", "127.0.0.1:5025"}, Mode::Serve},
        {{"km305", "serve", "--listen", "[::1]:6000", "--device", "/dev/hidraw3", "--output", "a.csv"},
         Mode::Serve},
        {{"km305", "serve", "--interval", "2000", "--format", "jsonl", "--no-repeat"}, Mode::Serve},
        {{"km305", "serve", "--listen", "127.0.0.1"}, Mode::Error},       // no port
        {{"km305", "serve", "--listen", "127.0.0.1:0"}, Mode::Error},     // no port either
        {{"km305", "serve", "--listen", "127.0.0.1:65536"}, Mode::Error}, // past the last
        {{"km305", "serve", "--listen", "meter.lab:5025"}, Mode::Error},  // a name, not an address
        {{"km305", "serve", "--count", "3"}, Mode::Error},                // serve runs until stopped
        {{"km305", "serve", "--output", "a.csv"}, Mode::Error},           // every bridge: {serial} needed
        {{"km305", "log", "--listen", "127.0.0.1:5025"}, Mode::Error},    // --listen goes with serve
        {{"km305", "--listen", "127.0.0.1:5025"}, Mode::Error},
        {{"km305", "log", "--publish", "mqtts://broker/lab", "--publish-ca", "/no/such/ca.pem"}, Mode::Error},
        {{"km305", "list", "--publish-ca", "/no/such/ca.pem"}, Mode::Error},
        {{"km305", "log", "--simulate", "--publish", "mqtt://broker/lab"},
         KM305_PUBLISH ? Mode::Log : Mode::Error},
        {{"km305", "log", "--publish", "mqtt://broker"}, Mode::Error}, // no topic prefix
        {{"km305", "inspect", "--simulate", "--count", "1"}, Mode::Inspect},
        {{"km305", "inspect", "--bogus"}, Mode::Error},
    };
    // Every row goes through both parses, so one list of cases covers the full parser and the lean
    // one alike.
    for (const auto& c : cases) {
        const TCommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.mode, c.mode) << c.args.join(' ').toStdString();
        // Requiring non-empty error text means the Error mode never comes back without a reason
        // the user can read.
        if (c.mode == Mode::Error) {
            EXPECT_FALSE(cl.error.isEmpty());
        }
        // km305 parses without the checks that need the station modes' libraries: the same answer, or,
        // where one of them is needed, the whole line left to the station program.
        const TCommandLine lean = ParseCommandLine(c.args, nullptr);
        const bool needsCheck =
            c.args.contains(QStringLiteral("--listen")) || c.args.contains(QStringLiteral("--publish")) ||
            c.args.contains(QStringLiteral("--publish-ca")) || c.args.value(1) == QLatin1String("inspect");
        // Every other row must match the full parse in mode and in error text, word for word, so
        // that km305's lean parse refuses exactly what the full parse refuses.
        EXPECT_EQ(lean.mode, needsCheck ? Mode::Unjudged : cl.mode) << c.args.join(' ').toStdString();
        EXPECT_EQ(lean.error, needsCheck ? QString() : cl.error) << c.args.join(' ').toStdString();
    }
}

// --no-repeat reaches the options the run is made from, in every mode that logs readings.
TEST(CommandLine, NoRepeatTurnsRepeatOff) {
    // Repeat is on by default and only --no-repeat turns it off. Its place on the line does not
    // matter: the third row puts it before --device and --count. The check covers log and serve
    // alike.
    const struct {
        QStringList args;
        bool repeat;
    } cases[] = {
        {{"km305", "log", "--simulate"}, true},
        {{"km305", "log", "--simulate", "--no-repeat"}, false},
        {{"km305", "log", "--no-repeat", "--device", "/dev/hidraw3", "--count", "5"}, false},
        {{"km305", "serve", "--simulate", "--listen", "127.0.0.1:5025"}, true},
        {{"km305", "serve", "--simulate", "--listen", "127.0.0.1:5025", "--no-repeat"}, false},
    };
    for (const auto& c : cases) {
        const TCommandLine cl = ParseCommandLine(c.args);
        // ASSERT rather than EXPECT, because cli.repeat means nothing on a refused line. The first
        // row that fails to parse ends the test and prints its error.
        ASSERT_NE(cl.mode, Mode::Error) << c.args.join(' ').toStdString() << ": " << cl.error.toStdString();
        EXPECT_EQ(cl.cli.repeat, c.repeat) << c.args.join(' ').toStdString();
    }
}

// Serve with --simulate and no --device sets cli.all and keeps the --listen text as given. Naming
// one device turns all off and stores exactly that path.
TEST(CommandLine, ServeServesEveryBridgeUnlessDevicesAreNamed) {
    const TCommandLine all = ParseCommandLine({"km305", "serve", "--simulate", "--listen", "0.0.0.0:7000"});
    EXPECT_TRUE(all.cli.all);
    EXPECT_EQ(all.cli.listen, QStringLiteral("0.0.0.0:7000"));
    const TCommandLine named = ParseCommandLine({"km305", "serve", "--device", "/dev/hidraw3"});
    EXPECT_FALSE(named.cli.all);
    EXPECT_EQ(named.cli.devices, QStringList{QStringLiteral("/dev/hidraw3")});
}

// --help names what this build has and nothing it lacks (the Windows build: no --publish, no PostgreSQL;
// inspect's --ids - where stdin lines cannot be read alongside).
TEST(CommandLine, HelpShowsWhatThisBuildHas) {
    // Two help texts are checked: the main one and inspect's own. Each must agree with the
    // features compiled into this build.
    const TCommandLine main = ParseCommandLine({"km305", "--help"});
    ASSERT_EQ(main.mode, Mode::Help);
    const TCommandLine inspect = ParseCommandLine({"km305", "inspect", "--help"});
    ASSERT_EQ(inspect.mode, Mode::Help);
    // Each row names a help text, a fragment and whether it must appear. The expectation is tied
    // to KM305_PUBLISH, KM305_SERVE, history::postgresAvailable() or StdinLines::available(), so
    // one table passes in every build. Rows fixed to true must always be present.
    const struct {
        const TCommandLine* help;
        const char* text;
        bool shown;
    } cases[] = {
        {&main, "--publish", bool(KM305_PUBLISH)},
        {&main, "mqtt", bool(KM305_PUBLISH)},
        {&main, "postgresql://", history::postgresAvailable()},
        {&main, "KM305_PG_PASSWORD", history::postgresAvailable()},
        {&main, "--listen", bool(KM305_SERVE)},
        {&main, "| serve |", bool(KM305_SERVE)},
        {&main, "--store", true},
        {&main, "sqlite:PATH", true},
        {&inspect, "--publish", bool(KM305_PUBLISH)},
        {&inspect, "MQTT", bool(KM305_PUBLISH)},
        {&inspect, "--ids", StdinLines::available()},
        {&inspect, "--part-id", true},
    };
    // The failure message gives the fragment and which help it was searched in, since both helps
    // share some fragments, such as --publish.
    for (const auto& c : cases)
        EXPECT_EQ(c.help->helpText.contains(QLatin1String(c.text)), c.shown)
            << c.text << (c.help == &main ? " in km305 --help" : " in km305 inspect --help");
}

// With two simulated bridges, --device sim:hidraw1 still gives Window mode, stores that single
// path and keeps cli.simulate set.
TEST(CommandLine, DeviceBindsTheWindowToThatPath) {
    const TCommandLine cl = ParseCommandLine({"km305", "--simulate=cp2110*2", "--device", "sim:hidraw1"});
    ASSERT_EQ(cl.mode, Mode::Window) << cl.error.toStdString();
    EXPECT_EQ(cl.cli.devices, QStringList{QStringLiteral("sim:hidraw1")});
    EXPECT_TRUE(cl.cli.simulate);
}

// Colons, commas and spaces between hex pairs are accepted: "ab:cd,07 ff" becomes the four bytes
// AB CD 07 FF. Each --frame gives one entry, kept in the order given.
TEST(CommandLine, FramesKeepTheirBytesAndOrder) {
    const TCommandLine cl =
        ParseCommandLine({"km305", "--screenshot", "x.png", "--frame", "ab:cd,07 ff", "--frame", "000102"});
    ASSERT_EQ(cl.frames.size(), 2);
    EXPECT_EQ(cl.frames[0], QByteArray::fromHex("ABCD07FF"));
    EXPECT_EQ(cl.frames[1], QByteArray::fromHex("000102"));
    EXPECT_EQ(cl.screenshotFile, QStringLiteral("x.png"));
}

// RunScreenshot renders the window with no meter attached and writes the PNG. The saved image must
// be exactly 598 by 622 pixels.
TEST(CommandLine, ScreenshotIsTheClientArea) {
    QTemporaryDir dir;
    TCommandLine cl;
    cl.mode = Mode::Screenshot;
    cl.screenshotFile = dir.filePath(QStringLiteral("shot.png"));
    ASSERT_EQ(RunScreenshot(cl), 0);
    const QImage image(cl.screenshotFile);
    EXPECT_EQ(image.size(), QSize(598, 622));

    // A path inside a directory that does not exist must make RunScreenshot return non-zero
    // instead of reporting success.
    cl.screenshotFile = dir.filePath(QStringLiteral("missing/dir/shot.png"));
    EXPECT_NE(RunScreenshot(cl), 0);
}

// log --interval takes the intervals the window's interval edit takes, and no other.
TEST(CommandLine, IntervalBoundsAsTheWindowsEdit) {
    // The values sit on both sides of each bound: 999 and 100000000 fall just outside, 1000 and
    // 99999999 are the edges, and 2000 is an ordinary value inside.
    for (const char* ms : {"999", "1000", "2000", "99999999", "100000000"}) {
        const TCommandLine cl = ParseCommandLine({"km305", "log", "--simulate", "--interval", ms});
        QString fixed;
        // The window counts as taking a value only if ValidateIntervalText returns that same
        // number and leaves the text in fixed unchanged. A value it clamps or rewrites counts as
        // refused.
        const bool windowTakes =
            ValidateIntervalText(QLatin1String(ms), &fixed) == QLatin1String(ms).toInt() &&
            fixed == QLatin1String(ms);
        // The log parse must agree with the window: Log mode exactly when windowTakes is true.
        EXPECT_EQ(cl.mode == Mode::Log, windowTakes) << ms << ": " << cl.error.toStdString();
        // An accepted value lands in cli.intervalMs unchanged. A refused one gives the single
        // fixed message that names the range, 1000 to 99999999.
        if (windowTakes)
            EXPECT_EQ(cl.cli.intervalMs, QLatin1String(ms).toInt());
        else
            EXPECT_EQ(cl.error, QStringLiteral("--interval: a whole number of ms from 1000 to 99999999"));
    }
}
