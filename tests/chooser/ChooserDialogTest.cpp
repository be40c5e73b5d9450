// The format chooser, driving the real "Sound Selection" dialog under Qt's offscreen
// platform: it opens on the record's format, and OK, Cancel and failures reach the record
// as they should.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <thread>

#include "../components/ComponentTestSupport.h"
#include "AcmCodec.h"
#include "FormatChooserDialog.h"
#include "QtApplication.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the real dialog installed as the format chooser unless a test puts its own over it. The
// dialog is modal, so a test passes its clicks and checks as a function that runs inside the
// dialog's event loop, and looks at the record afterwards.
class Chooser : public ComponentTest {
protected:
    void SetUp() override {
        InitializeQt();  // first: it installs Qt's message boxes, which the fixture then captures
        ComponentTest::SetUp();
        InstallFormatChooserDialog();
        Record.OwnerWindow = 0;
    }
    void TearDown() override {
        // A test's own chooser may hold references to that test's locals, which are gone by now,
        // so it is taken out before the rest is torn down.
        SetFormatChooser(nullptr);
        ComponentTest::TearDown();
    }
    // Runs Drive on the dialog once it is open, then ChooseWaveFormat returns.
    void ChooseWith(const std::function<void(QDialog&)>& Drive) {
        Opened = false;
        // Has to be queued before the call below, which blocks in the dialog's loop; the zero
        // timer fires there. Drive must end by clicking ok or cancel, or that call does not
        // return.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                ADD_FAILURE() << "no dialog open";
                return;
            }
            // Lets a test tell that Drive ran: checks inside a Drive that was skipped would pass
            // unnoticed.
            Opened = true;
            EXPECT_EQ(dialog->windowTitle(), "Sound Selection");
            Drive(*dialog);
        });
        ChooseWaveFormat(Record);
    }
    static QComboBox& Tags(QDialog& D) { return *D.findChild<QComboBox*>("formatTags"); }
    static QComboBox& Formats(QDialog& D) { return *D.findChild<QComboBox*>("formatAttributes"); }
    static void Click(QDialog& D, const char* Name) { D.findChild<QPushButton*>(Name)->click(); }

    TQuavel_Format Record;
    bool Opened = false;
};

TEST_F(Chooser, OpensOnTheRecordsFormatAndCancelLeavesItAsItWas) {
    SetBytes(&Record, StoredPcmBlock());
    ChooseWith([](QDialog& D) {
        EXPECT_EQ(Tags(D).currentText(), "PCM");
        EXPECT_EQ(Formats(D).currentText().toStdString(), AcmFormatDescription(MakePcmFormat(8000, 1, 16)));
        Click(D, "cancel");
    });
    EXPECT_TRUE(Opened);
    // Compares the whole 50 bytes, so the word behind cbSize and the zero padding must survive
    // too.
    EXPECT_EQ(BytesOf(&Record), StoredPcmBlock());
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(Chooser, AConfirmedChoiceFillsTheRecordToTheBufferSize) {
    SetBytes(&Record, StoredPcmBlock());
    ChooseWith([](QDialog& D) {
        // The tag goes first: index 0 on the next line has to mean the first GSM format, not the
        // first PCM one.
        Tags(D).setCurrentIndex(Tags(D).findText("GSM 6.10"));
        Formats(D).setCurrentIndex(0);
        Click(D, "ok");
    });
    Bytes gsm = AcmStandardFormats(WAVE_FORMAT_GSM610).front();
    ASSERT_EQ(Record.FormatSize, GetMaxFormatSize(0));
    EXPECT_EQ(Record.FormatSize, 50);
    Bytes got = BytesOf(&Record);
    EXPECT_TRUE(std::equal(gsm.begin(), gsm.end(), got.begin()));
    // Behind the format the buffer was cleared: no stale bytes of the previous format.
    EXPECT_TRUE(
        std::all_of(got.begin() + std::ptrdiff_t(gsm.size()), got.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(Chooser, CancelOnAnEmptyRecordSaysSoOnce) {
    ChooseWith([](QDialog& D) { Click(D, "cancel"); });
    EXPECT_TRUE(Opened);
    // Comparing the whole vector checks the count as well as the text: a second box would fail it.
    EXPECT_EQ(Boxes, std::vector<std::string>{"You Must Select Wave Format !!"});
    EXPECT_EQ(Record.FormatData, nullptr);
}

TEST_F(Chooser, AFormatThatIsNotAmongTheStandardOnesIsOfferedFirst) {
    Bytes odd = MakePcmFormat(16000, 1, 16);
    SetBytes(&Record, odd);
    ChooseWith([](QDialog& D) {
        EXPECT_EQ(Formats(D).currentIndex(), 0);
        EXPECT_EQ(Formats(D).currentText().toStdString(), AcmFormatDescription(MakePcmFormat(16000, 1, 16)));
        Click(D, "ok");
    });
    Bytes got = BytesOf(&Record);
    // Only the 16 bytes in front of cbSize are compared: tag, channels, rates, block align and
    // bits.
    EXPECT_TRUE(std::equal(odd.begin(), odd.begin() + 16, got.begin()));
}

TEST_F(Chooser, ARecordLargerThanTheBufferOnlyLendsItsFirstBytes) {
    Bytes big = StoredGsmBlock();
    // 50 bytes of real format followed by 3950 of filler; after OK the record shrinks to the
    // 50-byte buffer.
    big.resize(4000, 0xAB);
    SetBytes(&Record, big);
    ChooseWith([](QDialog& D) {
        EXPECT_EQ(Tags(D).currentText(), "GSM 6.10");
        Click(D, "ok");
    });
    EXPECT_EQ(Record.FormatSize, 50);
}

TEST_F(Chooser, AFailingSizeQueryRaisesAndOpensNoDialog) {
    SetBytes(&Record, StoredPcmBlock());
    AcmFailFormatTagDetails(MMSYSERR_ERROR);
    bool shown = false;
    SetFormatChooser([&](ACMFORMATCHOOSEA&) {
        shown = true;
        return ACMERR_CANCELED;
    });
    try {
        Record.Choose();
        ADD_FAILURE();
    } catch (const EWaveInException& e) {
        EXPECT_EQ(e.Message(), "Cannot get wave format size.");
    }
    EXPECT_FALSE(shown);
    EXPECT_EQ(BytesOf(&Record), StoredPcmBlock());
}

TEST_F(Chooser, AnyOtherAnswerOfTheDialogRaisesAndLeavesTheRecord) {
    SetBytes(&Record, StoredPcmBlock());
    SetFormatChooser([](ACMFORMATCHOOSEA& C) {
        EXPECT_EQ(C.cbStruct, sizeof(ACMFORMATCHOOSEA));
        EXPECT_EQ(C.cbwfx, 50u);
        EXPECT_EQ(C.fdwStyle, ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT);
        // Scribbles over the whole buffer before failing. The record staying as it was shows that
        // Choose lends the dialog a copy and takes nothing back on this path.
        std::memset(C.pwfx, 0xEE, C.cbwfx);
        // Neither success nor ACMERR_CANCELED, so it takes the path that raises.
        return MMSYSERR_NOMEM;
    });
    try {
        Record.Choose();
        ADD_FAILURE();
    } catch (const EWaveInException& e) {
        EXPECT_EQ(e.Message(), "Cannot choose wave format.");
    }
    EXPECT_EQ(BytesOf(&Record), StoredPcmBlock());
}

TEST_F(Chooser, NotificationsKeepFlowingWhileTheDialogIsOpen) {
    TNoticeWindow window;
    HWND h = window.Handle();
    ChooseWith([&](QDialog& D) {
        // Posted from another thread while the dialog is open: its own loop delivers it.
        std::thread poster([h] { PostMessage(h, MM_WIM_DATA, 0, 0); });
        poster.join();
        // Waits at most 200 times 10 ms, two seconds, with events running, and stops at the first
        // notice.
        for (int i = 0; i < 200 && window.Notices.empty(); ++i) QTest::qWait(10);
        EXPECT_EQ(window.Notices.size(), 1u);
        Click(D, "cancel");
    });
    EXPECT_TRUE(Opened);
    EXPECT_EQ(window.Notices.size(), 1u);
}

}  // namespace
