// An error that ends the window program before its window opens: one line on standard
// error, and the same text in Qt's own error box (under the offscreen platform), which the
// test finds among the top-level widgets and closes; and the program waiting on that box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Forms.h"
#include "QtApplication.h"
#include "StartUp.h"

extern char** environ;

namespace {

const std::string Reason =
    "cannot open the input: ALSA device \"nosuchdevice\": snd_pcm_open: Unknown PCM nosuchdevice";

struct TShownBox {
    bool Shown = false;
    std::string Title, Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
};

TEST(StartUpError, IsOneLineOnStandardErrorAndAnErrorBoxWithTheText) {
    InitializeQt();
    TShownBox box;
    // Looks for the box every 10 ms while it is open, and closes it with its button; after
    // 5 s, whatever modal window there is, so that a box not found fails rather than hangs.
    QTimer look;
    int looks = 0;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* b = qobject_cast<QMessageBox*>(w);
            if (!b || !b->isVisible()) continue;
            box = {true, b->windowTitle().toStdString(), b->text().toStdString(), b->icon()};
            b->button(QMessageBox::Ok)->click();
            return;
        }
        if (++looks > 500)
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    look.start(10);
    testing::internal::CaptureStderr();
    ReportStartUpError(Reason, true);
    const std::string err = testing::internal::GetCapturedStderr();
    look.stop();

    // The line first; Qt's offscreen platform adds a warning of its own as the box shows.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "tolvane: " + Reason + "\n");
    ASSERT_TRUE(box.Shown) << "no message box was shown";
    EXPECT_EQ(box.Text, Reason);
    EXPECT_EQ(box.Title, "Tolvane");
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
}

// The program itself, started as from the desktop's menu with a device that does not open:
// its line comes at once, and it waits on the box rather than ending unseen.
TEST(StartUpError, TheProgramWaitsOnTheBoxWithItsLineSaid) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TOLVANE_PROGRAM, input = "--input", device = "tolvane-no-such-device";
    argv = {program.data(), input.data(), device.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);

    // The line, read as it comes, for up to 10 s.
    std::string said;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end;) {
        pollfd p{err[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, std::size_t(n));
    }
    // A program that ended unseen has ended by now; one that shows its box still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = 0;
    const bool ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    close(err[0]);

    EXPECT_EQ(said.rfind("tolvane: cannot open the input: ALSA device \"tolvane-no-such-device\": ", 0), 0u) << said;
    EXPECT_FALSE(ended) << "the program ended with status " << WEXITSTATUS(status) << " and no window";
}

}  // namespace
