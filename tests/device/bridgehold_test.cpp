// SPDX-License-Identifier: GPL-3.0-or-later
// Holding a bridge for one session: the node lock against another process, the release on
// every way a device closes, and the selector telling a held bridge apart.
#include "bridgehold.h"
#include "deviceselector.h"
#include "hidfixture.h"

#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;

namespace {

// The kernel's word, not our class's: whether an exclusive flock on file can be had now.
bool lockFree(const QString& file) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Another process: locks file with plain flock (ours when byUs), says so through a pipe,
// then holds it until told to end or until this process goes. Only async-signal-safe calls
// run in the child.
class LockingChild {
public:
    explicit LockingChild(const QString& file) {
        const QByteArray name = QFile::encodeName(file);
        if (::pipe2(m_ready, O_CLOEXEC) != 0 || ::pipe2(m_end, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(m_ready[0]);
            ::close(m_end[1]);
            const int fd = ::open(name.constData(), O_RDONLY);
            const char verdict = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'X';
            (void)!::write(m_ready[1], &verdict, 1);
            char c;
            while (::read(m_end[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(m_ready[1]);
        ::close(m_end[0]);
    }
    ~LockingChild() { end(); }
    // Blocks until the child has tried; true when it holds the lock.
    bool holds() {
        char c = 0;
        ssize_t n;
        while ((n = ::read(m_ready[0], &c, 1)) < 0 && errno == EINTR) {
        }
        return n == 1 && c == 'L';
    }
    // Tells the child to end and reaps it: its lock is gone when this returns.
    void end() {
        if (m_pid <= 0) return;
        ::close(m_end[1]);
        ::close(m_ready[0]);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_ready[2] = {-1, -1};
    int m_end[2] = {-1, -1};
};

class BridgeHold : public km::test::HidSeamTest {
protected:
    void SetUp() override {
        HidSeamTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        node = dir.filePath(QStringLiteral("hidraw0"));
        QFile f(node);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A CH9329-like bridge whose hold also locks the stand-in node file.
    QString plugBridge(const QString& path = QStringLiteral("/dev/hidraw0")) {
        const QString p = plug(path, 0x1A86, 0xE429);
        sim->setNodeFile(p, node);
        return p;
    }
    THIDDeviceInfo listed(km::test::TTestDevice& d, const QString& path) {
        for (const auto& i : d.GetDevices())
            if (i.DevicePath == path) return i;
        ADD_FAILURE() << "not listed: " << path.toStdString();
        return {};
    }
    QTemporaryDir dir;
    QString node;
};

} // namespace

TEST_F(BridgeHold, NodeLockTakesFreeFilesAndRefusesHeldOrMissingOnes) {
    auto first = hid::NodeLock::take(node);
    ASSERT_TRUE(first);
    const struct {
        const char* name;
        QString file;
        hid::OpenError expected;
    } cases[] = {
        {"held by another lock in this process", node, hid::OpenError::Held},
        {"missing", dir.filePath(QStringLiteral("hidraw9")), hid::OpenError::NotFound},
        {"no path", QString(), hid::OpenError::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hid::OpenError why = hid::OpenError::None;
        EXPECT_FALSE(hid::NodeLock::take(c.file, &why));
        EXPECT_EQ(why, c.expected);
    }
    EXPECT_FALSE(lockFree(node));
    first.reset();
    EXPECT_TRUE(lockFree(node));
    hid::OpenError why = hid::OpenError::Other;
    EXPECT_TRUE(hid::NodeLock::take(node, &why));
    EXPECT_EQ(why, hid::OpenError::None);
}

TEST_F(BridgeHold, AnotherProcessHoldingTheNodeRefusesTheOpenUntilItEnds) {
    const QString path = plugBridge();
    km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
    const THIDDeviceInfo info = listed(dev, path);
    {
        LockingChild child(node);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.holds());

        hid::OpenError why = hid::OpenError::None;
        EXPECT_FALSE(hid::NodeLock::take(node, &why));
        EXPECT_EQ(why, hid::OpenError::Held);
        EXPECT_FALSE(dev.Open(info));
        EXPECT_EQ(dev.HoldError(), hid::OpenError::Held);
        EXPECT_FALSE(dev.Actived());

        // Through the selector, as the window and the logger open it: the reason names the path.
        TDeviceSelector selector(handoff);
        selector.SetPreferredPath(path);
        EXPECT_FALSE(selector.Open());
        EXPECT_EQ(selector.LastOpenFailure(), (TOpenFailure{TOpenFailure::Held, path}));
        const QString text = OpenFailureText(selector.LastOpenFailure());
        EXPECT_TRUE(text.contains(path)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("another km305"))) << text.toStdString();
        EXPECT_TRUE(TDeviceSelector::HeldElsewhere(path));
        child.end();
    }
    EXPECT_FALSE(TDeviceSelector::HeldElsewhere(path));
    ASSERT_TRUE(dev.Open(info));
    EXPECT_EQ(dev.HoldError(), hid::OpenError::None);

    // And the other way round: while we hold it, another process cannot lock the node.
    LockingChild child(node);
    ASSERT_TRUE(child.started());
    EXPECT_FALSE(child.holds());
    child.end();
    dev.Close();
    LockingChild after(node);
    EXPECT_TRUE(after.holds());
}

TEST_F(BridgeHold, EveryWayOfClosingLetsTheBridgeGo) {
    enum class Way { Close, Unplug, FailedOpen, Destroy };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"Close", Way::Close},
        {"unplugged while open", Way::Unplug},
        {"the bridge fails to open after the hold was taken", Way::FailedOpen},
        {"destroyed while open", Way::Destroy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = plugBridge();
        auto dev = std::make_unique<km::test::TTestDevice>(handoff, 0x1A86, 0xE429);
        const THIDDeviceInfo info = listed(*dev, path);
        if (c.way == Way::FailedOpen) {
            dev->failOpenBridge = true;
            EXPECT_FALSE(dev->Open(info));
            EXPECT_EQ(dev->HoldError(), hid::OpenError::None) << "refused by the bridge, not the hold";
        } else {
            ASSERT_TRUE(dev->Open(info));
            EXPECT_FALSE(lockFree(node));
            EXPECT_TRUE(TDeviceSelector::HeldElsewhere(path));
        }
        switch (c.way) {
        case Way::Close:
            dev->Close();
            break;
        case Way::Unplug:
            unplugAndDeliver(path);
            EXPECT_FALSE(dev->Actived());
            break;
        case Way::Destroy:
            dev.reset();
            break;
        case Way::FailedOpen:
            break;
        }
        EXPECT_TRUE(lockFree(node));
        if (c.way == Way::Unplug) plugBridge(path); // the same bridge back on its node
        km::test::TTestDevice other(handoff, 0x1A86, 0xE429);
        EXPECT_TRUE(other.Open(listed(other, path)));
        other.Close();
        dev.reset();
        sim->unplug(path);
    }
}

TEST_F(BridgeHold, TheSelectorNamesWhatItCouldNotOpen) {
    const QString path = plugBridge();
    km::test::TTestDevice holder(handoff, 0x1A86, 0xE429);
    ASSERT_TRUE(holder.Open(listed(holder, path)));
    const struct {
        const char* name;
        QString preferred;
        TOpenFailure expected;
        const char* text; // a part of OpenFailureText
    } cases[] = {
        {"held by another session here", path, {TOpenFailure::Held, path}, "another km305"},
        {"not present",
         QStringLiteral("/dev/hidraw9"),
         {TOpenFailure::NotPresent, "/dev/hidraw9"},
         "/dev/hidraw9"},
        {"nothing asked for, the only bridge held", QString(), {TOpenFailure::Held, path}, "/dev/hidraw0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TDeviceSelector selector(handoff);
        selector.SetPreferredPath(c.preferred);
        EXPECT_FALSE(selector.Open());
        EXPECT_EQ(selector.LastOpenFailure(), c.expected);
        EXPECT_TRUE(OpenFailureText(selector.LastOpenFailure()).contains(QLatin1String(c.text)));
        EXPECT_EQ(selector.Device(), nullptr);
    }
    holder.Close();
    TDeviceSelector selector(handoff);
    selector.SetPreferredPath(path);
    EXPECT_TRUE(selector.Open());
    EXPECT_EQ(selector.LastOpenFailure(), TOpenFailure{});
}
