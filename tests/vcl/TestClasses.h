// Small component classes with one property of each kind, for the streaming tests.
#pragma once

#include <string>
#include <vector>

#include "Controls.h"
#include "Filer.h"

enum class TTestAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

extern const TIdentMap TestColors;  // clBlack = 0, clMaroon = 0x80, clWhite = 0xFFFFFF

// A persistent sub-object reached by nested names ("Font.Height").
class TTestFont : public TPersistent {
    VCL_CLASS(TTestFont, TPersistent)
public:
    std::string Name() const { return FName; }
    void SetName(const std::string& V) { FName = V; }
    int Height() const { return FHeight; }
    void SetHeight(int V) { FHeight = V; }
    int Color() const { return FColor; }
    void SetColor(int V) { FColor = V; }
    std::uint32_t Style() const { return FStyle; }
    void SetStyle(std::uint32_t V) { FStyle = V; }

    std::vector<std::uint8_t> Extra;  // stored as the binary property "Extra"

protected:
    void DefineProperties(TFiler* Filer) override;

private:
    std::string FName;
    int FHeight = 0;
    int FColor = 0;
    std::uint32_t FStyle = 0;
};

// A component with a property of every kind, a sub-object and events.
class TTestItem : public TComponent {
    VCL_CLASS(TTestItem, TComponent)
public:
    explicit TTestItem(TComponent* AOwner);

    bool Active() const { return FActive; }
    void SetActive(bool V) { FActive = V; }
    int Count() const { return FCount; }
    void SetCount(int V) { FCount = V; }
    std::int64_t Big() const { return FBig; }
    void SetBig(std::int64_t V) { FBig = V; }
    unsigned char Small() const { return FSmall; }
    void SetSmall(unsigned char V) { FSmall = V; }
    double Time() const { return FTime; }
    void SetTime(double V) { FTime = V; }
    float Ratio() const { return FRatio; }
    void SetRatio(float V) { FRatio = V; }
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& V) { FCaption = V; }
    TTestAlign Align() const { return FAlign; }
    void SetAlign(TTestAlign V) { FAlign = V; }
    TTestFont* Font() const { return FFont.get(); }
    void SetFont(TTestFont* V) { FFont->Extra = V->Extra; }
    int Handle() const { return 42; }  // read-only: never stored
    int Limited() const { return FLimited; }
    // Refuses values above 9, as a range-checked setter does.
    void SetLimited(int V);

    TNotifyEvent OnChange;
    TEvent<TObject*, char*, int> OnData;

    std::vector<std::uint8_t> Blob;  // stored as "Blob"
    int LoadedCalls = 0;
    bool LoadingSeenInSetter = false;

protected:
    void DefineProperties(TFiler* Filer) override;
    void Loaded() override { ++LoadedCalls; }

private:
    bool FActive = false;
    int FCount = 0;
    std::int64_t FBig = 0;
    unsigned char FSmall = 0;
    double FTime = 0;
    float FRatio = 0;
    std::string FCaption;
    TTestAlign FAlign = TTestAlign::alNone;
    std::unique_ptr<TTestFont> FFont = std::make_unique<TTestFont>();
    int FLimited = 0;
};

// A windowed control that holds other controls.
class TTestPanel : public TWinControl {
    VCL_CLASS(TTestPanel, TWinControl)
public:
    using TWinControl::TWinControl;
    std::string Caption() const { return FCaption; }
    void SetCaption(const std::string& V) { FCaption = V; }

private:
    std::string FCaption;
};

// The root: published fields and methods that the stream binds by name.
class TTestRoot : public TWinControl {
    VCL_CLASS(TTestRoot, TWinControl)
public:
    using TWinControl::TWinControl;

    TTestPanel* Panel1 = nullptr;
    TTestItem* Item1 = nullptr;
    TTestItem* Item2 = nullptr;

    void ItemChange(TObject* Sender) { Changes.push_back(Sender); }
    void ItemData(TObject*, char* Data, int Size) { DataSeen.assign(Data, Data + Size); }

    std::vector<TObject*> Changes;
    std::string DataSeen;
};
