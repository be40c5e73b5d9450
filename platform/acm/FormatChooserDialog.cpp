/*
 * Shows a modal dialog that picks an audio format and writes the pick into the caller's
 * ACMFORMATCHOOSEA. ShowChooser reads the starting format and the owner window, runs
 * TChooserDialog and copies the result back only after OK and a size check. Inside the dialog,
 * changing the tag rebuilds the format list through FillFormats, which keeps the visible rows and
 * the byte blocks behind them in step. InstallFormatChooserDialog has to run before
 * acmFormatChooseA can reach ShowChooser.
 */
#include "FormatChooserDialog.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <vector>

#include "AcmCodec.h"
#include "QtApplication.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes a format block really has: its header and cbSize extra bytes (PCM: 16 bytes,
// whatever cbSize says), at most Size.
Bytes FormatBytes(const std::uint8_t* P, std::size_t Size) {
    TWaveFormat f;
    if (!ReadWaveFormat(P, Size, f)) return {};
    // Cutting to the real length makes blocks comparable: an 18-byte PCM block and a 16-byte one
    // with the same fields both come out as the same 16 bytes. A non-PCM block with cbSize 32
    // gives 50.
    std::size_t n = f.FormatTag == WAVE_FORMAT_PCM ? 16 : 18 + f.cbSize;
    return Bytes(P, P + std::min(n, Size));
}

class TChooserDialog : public QDialog {
public:
    TChooserDialog(QWidget* Parent, const Bytes* Initial) : QDialog(Parent) {
        setWindowTitle("Sound Selection");
        setObjectName("SoundSelection");
        setModal(true);
        FTags = new QComboBox(this);
        FTags->setObjectName("formatTags");
        FFormats = new QComboBox(this);
        FFormats->setObjectName("formatAttributes");
        for (const auto& tag : AcmFormatTags()) FTags->addItem(QString::fromStdString(tag.Name), int(tag.Tag));
        auto* form = new QFormLayout;
        form->addRow("&Format:", FTags);
        form->addRow("&Attributes:", FFormats);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
        buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        // Connected after the tags are added, since the first item added to an empty combo box
        // becomes current and would otherwise run FillFormats during setup.
        connect(FTags, &QComboBox::currentIndexChanged, this, [this](int) { FillFormats(nullptr); });

        TWaveFormat f;
        if (Initial && ReadWaveFormat(Initial->data(), Initial->size(), f)) {
            int index = FTags->findData(int(f.FormatTag));
            if (index >= 0) {
                // Without the blocker the new index would fill the list once with no format
                // selected, just before the call below fills it again.
                QSignalBlocker block(FTags);
                FTags->setCurrentIndex(index);
            }
            // A tag that is not in the list leaves the first tag current, so the starting format
            // is dropped instead of being offered under the wrong tag.
            FillFormats(index >= 0 ? Initial : nullptr);
        } else {
            FillFormats(nullptr);
        }
    }

    // The chosen format's bytes.
    const Bytes& Chosen() const { return FOffered.at(std::size_t(FFormats->currentIndex())); }
    std::string TagName() const { return FTags->currentText().toStdString(); }
    std::string FormatName() const { return FFormats->currentText().toStdString(); }

private:
    // Lists the current tag's formats; a given format that is not among them is offered
    // first, so that the dialog opens on it.
    void FillFormats(const Bytes* Select) {
        QSignalBlocker block(FFormats);
        FFormats->clear();
        FOffered.clear();
        auto tag = WORD(FTags->currentData().toInt());
        for (const auto& wfx : AcmStandardFormats(tag)) FOffered.push_back(wfx);
        int selected = 0;
        if (Select) {
            // Both sides go through FormatBytes, so trailing bytes or a PCM cbSize do not make an
            // equal format look different.
            Bytes wanted = FormatBytes(Select->data(), Select->size());
            auto it = std::find_if(FOffered.begin(), FOffered.end(),
                                   [&](const Bytes& F) { return FormatBytes(F.data(), F.size()) == wanted; });
            if (it == FOffered.end())
                FOffered.insert(FOffered.begin(), *Select);
            else
                selected = int(it - FOffered.begin());
        }
        // Rows are added only once FOffered is final, because an insertion at the front moves the
        // other entries down by one; selected stays 0 in that case and points at the inserted
        // format.
        for (const auto& wfx : FOffered) FFormats->addItem(QString::fromStdString(AcmFormatDescription(wfx)));
        FFormats->setCurrentIndex(selected);
    }

    QComboBox* FTags;
    QComboBox* FFormats;
    // Entry i is the block described by row i of FFormats; Chosen relies on that.
    std::vector<Bytes> FOffered;
};

MMRESULT ShowChooser(ACMFORMATCHOOSEA& C) {
    // Comes before the dialog is built, as Qt needs its application object before any widget
    // exists.
    InitializeQt();
    Bytes initial;
    if (C.fdwStyle & ACMFORMATCHOOSE_STYLEF_INITTOWFXSTRUCT)
        initial = FormatBytes(static_cast<const std::uint8_t*>(C.pwfx), C.cbwfx);
    QWidget* owner = C.hwndOwner ? WidgetOfWindow(C.hwndOwner) : nullptr;
    // Without the init flag, or with a block that cannot be read, initial is empty and the dialog
    // opens on the first tag.
    TChooserDialog dialog(owner ? owner->window() : nullptr, initial.empty() ? nullptr : &initial);
    if (dialog.exec() != QDialog::Accepted) return ACMERR_CANCELED;
    const Bytes& chosen = dialog.Chosen();
    // Checked before the first write, so a block too large for the caller's buffer leaves the
    // structure as it was, just as Cancel does.
    if (chosen.size() > C.cbwfx) return ACMERR_NOTPOSSIBLE;
    std::memcpy(C.pwfx, chosen.data(), chosen.size());
    std::strncpy(C.szFormatTag, dialog.TagName().c_str(), sizeof C.szFormatTag - 1);
    std::strncpy(C.szFormat, dialog.FormatName().c_str(), sizeof C.szFormat - 1);
    return MMSYSERR_NOERROR;
}

}  // namespace

void InstallFormatChooserDialog() {
    SetFormatChooser(ShowChooser);
}
