// The form's keyboard, driven by real key events: Enter, Escape, Tab and accelerators,
// and the focus rules of push buttons and speed buttons.
#include "GuiTestSupport.h"

namespace {

class KeyboardTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ShowForm();
    }
    // The focus on the form itself: no control has it.
    void FocusForm() {
        Form->Widget()->setFocus();
        ASSERT_EQ(Focus(), "");
    }
    using Log = std::vector<std::string>;
};

TEST_F(KeyboardTest, TheFirstTabStopHasTheFocusWhenShown) {
    EXPECT_EQ(Focus(), "StartBtn");
}

// Enter with the focus on Start clicks it; Start disables itself and so loses the focus to
// the form; then Enter clicks whichever default button is enabled: Stop, then Start again.
TEST_F(KeyboardTest, EnterAlternatesBetweenTheTwoDefaultButtons) {
    Press(Qt::Key_Return);
    EXPECT_EQ(Form->Log, (Log{"Start"}));
    EXPECT_EQ(Focus(), "");
    EXPECT_EQ(QApplication::focusWidget(), Form->Widget());
    Press(Qt::Key_Return);
    Press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(Form->Log, (Log{"Start", "Stop", "Start"}));
}

TEST_F(KeyboardTest, EnterWithoutFocusClicksTheEnabledDefaultButton) {
    FocusForm();
    Press(Qt::Key_Return);
    EXPECT_EQ(Form->Log, (Log{"Start"}));
    // Both defaults enabled: the first one placed wins.
    Form->StartBtn->SetEnabled(true);
    Press(Qt::Key_Return);
    EXPECT_EQ(Form->Log, (Log{"Start", "Start"}));
}

TEST_F(KeyboardTest, EnterAndSpaceClickTheFocusedButtonEvenWhenNotDefault) {
    Form->CloseBtn->SetFocus();
    Press(Qt::Key_Return);
    Press(Qt::Key_Space);
    EXPECT_EQ(Form->Log, (Log{"Close", "Close"}));
}

TEST_F(KeyboardTest, EscapeClicksTheCancelButtonWhereverTheFocusIs) {
    Press(Qt::Key_Escape);  // focus on Start
    FocusForm();
    Press(Qt::Key_Escape);
    EXPECT_EQ(Form->Log, (Log{"Close", "Close"}));
    Form->CloseBtn->SetEnabled(false);
    Press(Qt::Key_Escape);
    EXPECT_EQ(Form->Log.size(), 2u);
}

TEST_F(KeyboardTest, TabVisitsTheEnabledButtonsInTabOrder) {
    FocusForm();
    std::vector<std::string> seen;
    auto tab = [&](Qt::KeyboardModifiers m = Qt::NoModifier) {
        Press(m != Qt::NoModifier ? Qt::Key_Backtab : Qt::Key_Tab, m);
        seen.push_back(Focus());
    };
    tab();
    tab();  // Stop is disabled
    tab();  // round the form
    Form->StopBtn->SetEnabled(true);
    tab();
    tab(Qt::ShiftModifier);
    tab(Qt::ShiftModifier);
    EXPECT_EQ(seen, (Log{"StartBtn", "CloseBtn", "StartBtn", "StopBtn", "StartBtn", "CloseBtn"}));
    EXPECT_TRUE(Form->Log.empty());
}

TEST_F(KeyboardTest, TabOrderIsCountedPerParentAndMovesTheOthers) {
    EXPECT_EQ(Form->Panel1->TabOrder(), 0);
    EXPECT_EQ(Form->Panel2->TabOrder(), 1);
    EXPECT_EQ(Form->StartBtn->TabOrder(), 0);
    EXPECT_EQ(Form->CloseBtn->TabOrder(), 2);
    EXPECT_EQ(Form->SpeedButton1->TabOrder(), -1);

    Form->CloseBtn->SetTabOrder(0);
    EXPECT_EQ(Form->CloseBtn->TabOrder(), 0);
    EXPECT_EQ(Form->StartBtn->TabOrder(), 1);
    EXPECT_EQ(Form->StopBtn->TabOrder(), 2);
    FocusForm();
    Press(Qt::Key_Tab);
    EXPECT_EQ(Focus(), "CloseBtn");
    Press(Qt::Key_Tab);
    EXPECT_EQ(Focus(), "StartBtn");
}

TEST_F(KeyboardTest, SpeedButtonAndPaintBoxClickWithoutTakingTheFocus) {
    EXPECT_FALSE(Form->SpeedButton1->CanFocus());
    EXPECT_THROW(Form->SpeedButton1->SetFocus(), EInvalidOperation);
    QTest::mouseClick(Form->SpeedButton1->Widget(), Qt::LeftButton);
    QTest::mouseClick(Form->PaintBox1->Widget(), Qt::LeftButton);
    EXPECT_EQ(Form->Log, (Log{"SpeedButton", "PaintBox"}));
    EXPECT_EQ(Focus(), "StartBtn");
    // A push button clicked with the mouse does take the focus.
    QTest::mouseClick(Form->CloseBtn->Widget(), Qt::LeftButton);
    EXPECT_EQ(Focus(), "CloseBtn");
}

TEST_F(KeyboardTest, AcceleratorsClickTheEnabledButtonTheyMark) {
    struct Case {
        const char* What;
        int Key;
        Qt::KeyboardModifiers Modifiers;
        Log Clicked;
    } cases[] = {
        {"Alt+S: Start", Qt::Key_S, Qt::AltModifier, {"Start"}},
        {"Alt+T: Stop is disabled", Qt::Key_T, Qt::AltModifier, {}},
        {"Alt+C: Close", Qt::Key_C, Qt::AltModifier, {"Close"}},
        {"the letter alone", Qt::Key_C, Qt::NoModifier, {"Close"}},
        {"a letter no caption marks", Qt::Key_X, Qt::AltModifier, {}},
        {"Ctrl+C is no accelerator", Qt::Key_C, Qt::ControlModifier, {}},
        {"a speed button's letter", Qt::Key_F, Qt::AltModifier, {"SpeedButton"}},
    };
    Form->SpeedButton1->SetCaption("Wave-&Format");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Form->Log.clear();
        Form->StartBtn->SetEnabled(true);
        Form->StopBtn->SetEnabled(false);
        Form->StartBtn->SetFocus();
        Press(c.Key, c.Modifiers);
        EXPECT_EQ(Form->Log, c.Clicked);
    }
}

TEST(Accelerators, AmpersandMarksTheNextCharacter) {
    EXPECT_TRUE(IsAccel('t', "S&top"));
    EXPECT_TRUE(IsAccel('T', "S&top"));
    EXPECT_FALSE(IsAccel('S', "S&top"));
    EXPECT_FALSE(IsAccel('B', "R&&B"));  // "&&" is a plain ampersand
    EXPECT_TRUE(IsAccel('B', "R&&&B"));
    EXPECT_FALSE(IsAccel('A', "A&"));
}

}  // namespace
