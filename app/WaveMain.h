// The main window: Start, Stop, Wave-Format and Close on the left, the live trace of every
// recorded block on the right; every block is also played straight back.
#pragma once

#include <cstdint>
#include <string>

#include "Buttons.h"
#include "ExtCtrls.h"
#include "QtForms.h"
#include "QuavelIO.h"
#include "StdCtrls.h"

extern const std::string AppTitle;  // "Tolvane"

class TForm1 : public TForm {
    VCL_CLASS(TForm1, TForm)
public:
    explicit TForm1(TComponent* AOwner) : TForm(AOwner) {}

    // Set by the form resource, by name.
    TQuavelIN* WaveIN1 = nullptr;
    TQuavelOut* WaveOut1 = nullptr;
    TPanel* Panel1 = nullptr;
    TPaintBox* PaintBox1 = nullptr;
    TPanel* Panel2 = nullptr;
    TButton* StartBtn = nullptr;
    TButton* StopBtn = nullptr;
    TButton* CloseBtn = nullptr;
    TSpeedButton* SpeedButton1 = nullptr;

    // Bound by the form resource, by name.
    void StartBtnClick(TObject* Sender);
    void StopBtnClick(TObject* Sender);
    // Draws the block and its rate, then hands it to playback.
    void WaveIn1Data(TObject* Sender, char* Data, int Size);
    void CloseBtnClick(TObject* Sender);
    void WaveFormatClick(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void WaveIN1Open(TObject* Sender);
    void WaveIN1Close(TObject* Sender);

private:
    static constexpr std::uint32_t NoBlockYet = 0xFFFFFFFFu;  // -1
    // The clock reading noted after the previous block, or NoBlockYet since Start.
    std::uint32_t LastTick = NoBlockYet;
};

// The main window, set when the application creates it.
extern TForm1* Form1;
