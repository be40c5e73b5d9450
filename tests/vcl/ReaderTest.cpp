// Reading streams into components and writing components out again.
#include <gtest/gtest.h>

#include <memory>

#include "FormText.h"
#include "Forms.h"
#include "TestClasses.h"
#include "TestForm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Converts afresh on each call, so a test may damage its copy without affecting another.
Bytes TestFormBinary() {
    return ObjectTextToBinary(TestFormText());
}

// The root has no owner, so the unique_ptr alone frees it, and the components it owns go with it.
std::unique_ptr<TTestRoot> LoadTestForm() {
    auto root = std::make_unique<TTestRoot>(nullptr);
    ReadComponentFromBytes(root.get(), TestFormBinary());
    return root;
}

TEST(Reader, CreatesChildrenAndBindsFieldsByName) {
    auto root = LoadTestForm();
    EXPECT_EQ(root->Name(), "TestRoot1");
    ASSERT_NE(root->Panel1, nullptr);
    ASSERT_NE(root->Item1, nullptr);
    ASSERT_NE(root->Item2, nullptr);
    // Panel1, Item1 and Item2 all count, although the text describes Item2 inside the panel:
    // ownership goes to the root whatever the nesting.
    EXPECT_EQ(root->ComponentCount(), 3);
    EXPECT_EQ(root->Panel1->Owner(), root.get());
    EXPECT_EQ(root->Panel1->Parent(), root.get());
    // A component described inside a panel belongs to the root but sits in the panel.
    EXPECT_EQ(root->Item2->Owner(), root.get());
    EXPECT_EQ(root->Panel1->Caption(), "It's a \xE2\x80\x9Cpanel\xE2\x80\x9D");
    EXPECT_TRUE(root->Item2->Active());
    EXPECT_EQ(root->Item2->Caption(), "inner");
}

TEST(Reader, LoadsEveryKindOfProperty) {
    auto root = LoadTestForm();
    TTestItem* item = root->Item1;
    EXPECT_FALSE(item->Active());
    EXPECT_EQ(item->Count(), 100000);
    // Too large for 32 bits, so a reader that narrowed the value on the way would be caught.
    EXPECT_EQ(item->Big(), 5000000000LL);
    EXPECT_EQ(item->Small(), 200);
    EXPECT_DOUBLE_EQ(item->Time(), 0.2);
    EXPECT_FLOAT_EQ(item->Ratio(), 0.5f);
    EXPECT_EQ(item->Caption(), "Line one\r\nline two");
    EXPECT_EQ(item->Align(), TTestAlign::alRight);
    EXPECT_EQ(item->Limited(), 7);
    // Setters run while csLoading is set, and the flag is gone once reading ends. Loaded is then
    // called once for the component, not once per property.
    EXPECT_TRUE(item->LoadingSeenInSetter);
    EXPECT_EQ(item->ComponentState() & csLoading, 0u);
    EXPECT_EQ(item->LoadedCalls, 1);
}

// Dotted names such as Font.Height are followed into the object that the property holds, and
// binary values arrive as raw bytes.
TEST(Reader, NestedAndBinaryPropertiesReachTheirObjects) {
    auto root = LoadTestForm();
    TTestFont* font = root->Item1->Font();
    EXPECT_EQ(font->Name(), "Times New Roman");
    EXPECT_EQ(font->Height(), -17);
    EXPECT_EQ(font->Color(), 0x80);
    // Each element of the set is one bit: fsBold is bit 0 and fsUnderline is bit 2, which gives
    // 0b101.
    EXPECT_EQ(font->Style(), 0b101u);
    EXPECT_EQ(font->Extra, (Bytes{1, 2}));
    EXPECT_EQ(root->Item1->Blob, (Bytes{1, 0, 1, 0, 0x40, 0x1F, 0, 0}));
}

TEST(Reader, EventsAreBoundByMethodName) {
    auto root = LoadTestForm();
    ASSERT_TRUE(root->Item1->OnChange);
    EXPECT_EQ(root->Item1->OnChange.MethodName(), "ItemChange");
    // Calling the event shows that the name was bound to a working method of this root: it adds
    // the sender to Changes.
    root->Item1->OnChange(root->Item1);
    ASSERT_EQ(root->Changes.size(), 1u);
    EXPECT_EQ(root->Changes[0], root->Item1);
    char data[] = "abc";
    // The length passed is 3, so the terminating zero of the array is not part of the data.
    root->Item1->OnData(root->Item1, data, 3);
    EXPECT_EQ(root->DataSeen, "abc");
    EXPECT_FALSE(root->Item2->OnChange);
}

// Item2 shows what leaving out defaults means: its zero Font.Height, Time and Ratio are written,
// while Count, Big and Small are not. A zero is therefore dropped only where the property counts
// it as its default. The s after Ratio keeps it a single when the text is read again.
TEST(Writer, WritesWhatWasReadInDeclarationOrder) {
    auto root = LoadTestForm();
    Bytes written = WriteComponentToBytes(root.get());
    std::string text = ObjectBinaryToText(written);
    // Stored in the order the classes declare; defaults, empty strings and read-only
    // properties are left out. A component that is not a control is stored with the root,
    // wherever the text put it.
    const char* expected = R"(object TestRoot1: TTestRoot
  object Panel1: TTestPanel
    Caption = 'It''s a '#8220'panel'#8221
  end
  object Item2: TTestItem
    Active = True
    Font.Height = 0
    Font.Color = clBlack
    Time = 0.0
    Ratio = 0.0s
    Caption = 'inner'
  end
  object Item1: TTestItem
    Active = False
    Font.Name = 'Times New Roman'
    Font.Height = -17
    Font.Color = clMaroon
    Font.Style = [fsBold, fsUnderline]
    Font.Extra = {
      0102}
    Count = 100000
    Big = 5000000000
    Small = 200
    Time = 0.2
    Ratio = 0.5s
    Caption = 'Line one'#13#10'line two'
    Align = alRight
    Limited = 7
    OnChange = ItemChange
    OnData = ItemData
    Blob = {
      01000100401F0000}
  end
end
)";
    EXPECT_EQ(text, expected);
    // Reading the written stream gives the same objects again.
    TTestRoot again(nullptr);
    ReadComponentFromBytes(&again, written);
    // Equal bytes after a second reading show that nothing stored was lost or changed on the way
    // in.
    EXPECT_EQ(WriteComponentToBytes(&again), written);
}

// The item is made in code and its Blob is never filled, so the writer must leave the property out
// rather than store an empty value.
TEST(Writer, AnEmptyBinaryPropertyIsOnlyStoredWhenDeclaredWithData) {
    TTestRoot root(nullptr);
    auto* item = new TTestItem(&root);
    item->SetName("Item1");
    std::string text = ObjectBinaryToText(WriteComponentToBytes(&root));
    EXPECT_EQ(text.find("Blob"), std::string::npos);
}

// A stream damaged in one place is refused with the offset of the fault, and nothing the
// reader made is left behind.
struct TDamage {
    const char* Name;
    // Edits a copy of the good stream in place, at offsets worked out from that good stream.
    std::function<void(Bytes&)> Apply;
    const char* Says;
};

TEST(Reader, DamagedStreamsAreRejectedWithTheirOffset) {
    const Bytes good = TestFormBinary();
    // Gives the offset of the first match only, so the text searched for must be distinctive
    // enough to land on the intended spot.
    auto find = [&](const std::string& s) {
        auto it = std::search(good.begin(), good.end(), s.begin(), s.end());
        EXPECT_NE(it, good.end()) << s;
        return std::size_t(it - good.begin());
    };
    // The value kind follows the name directly, so adding the five letters of Count lands on it.
    // Going back five reaches the C, which one case turns into a K.
    const std::size_t count = find("Count") + 5;  // value kind of Count
    // After the kind come four bytes of count, lowest first. Writing 0xFF at blob + 1 raises the
    // count from 8 to 255, and 0x80 at blob + 4 sets the sign bit.
    const std::size_t blob = find("Blob") + 4;    // value kind of Blob
    // The \x05 is the length byte of the name Item1. Searching for class and name together keeps
    // the match from stopping at Item2, which has the same class.
    const std::size_t item1 = find("TTestItem\x05Item1");
    // Class name 9, length byte 1, Item1 5, length byte 1 and Active 6 make 22. This holds only
    // while Active is the first property stored for Item1.
    const std::size_t active = item1 + 22;  // value kind of Item1's Active
    const TDamage cases[] = {
        {"foreign signature", [](Bytes& b) { b[0] = 'X'; }, "signature"},
        {"unknown value kind", [&](Bytes& b) { b[count] = 0x63; }, "expected a value kind, found 0x63"},
        {"binary count past the data", [&](Bytes& b) { b[blob + 1] = 0xFF; }, "only"},
        {"negative binary count", [&](Bytes& b) { b[blob + 4] = 0x80; }, "negative"},
        {"unknown class", [&](Bytes& b) { b[item1 + 1] = 'X'; }, "class TXestItem not found"},
        {"unknown property", [&](Bytes& b) { b[count - 5] = 'K'; }, "property Kount does not exist"},
        {"wrong kind", [&](Bytes& b) { b[active] = std::uint8_t(TValueType::vaNil); }, "expected a boolean, found nil"},
        {"trailing bytes", [](Bytes& b) { b.push_back(0); }, "end of the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case starts from the undamaged bytes, so faults do not pile up.
        Bytes damaged = good;
        c.Apply(damaged);
        TTestRoot root(nullptr);
        try {
            ReadComponentFromBytes(&root, damaged);
            ADD_FAILURE() << "accepted";
        } catch (const EFilerError& e) {
            EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
            // The offset may equal the size, since a fault can lie at the very end of the data.
            EXPECT_LE(e.Offset(), damaged.size());
            EXPECT_NE(e.Message().find("offset " + std::to_string(e.Offset())), std::string::npos);
        }
        // The root belongs to the test and outlives the failure. The components made for it must
        // be freed and its fields cleared, or they would point at freed objects.
        EXPECT_EQ(root.ComponentCount(), 0);
        EXPECT_EQ(root.Panel1, nullptr);
        EXPECT_EQ(root.Item1, nullptr);
        EXPECT_EQ(root.Item2, nullptr);
    }
}

// Tries every proper prefix, from no bytes at all to all but the last one. Wherever the data
// stops, the reader must report a fault within the bytes it was given and free what it had made.
TEST(Reader, EveryTruncationIsRejected) {
    const Bytes good = TestFormBinary();
    for (std::size_t n = 0; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(n));
        TTestRoot root(nullptr);
        try {
            ReadComponentFromBytes(&root, cut);
            ADD_FAILURE() << "accepted " << n << " bytes";
        } catch (const EFilerError& e) {
            EXPECT_LE(e.Offset(), n);
        }
        EXPECT_EQ(root.ComponentCount(), 0);
    }
}

// The text itself is well formed, so the refusal comes from the reader matching a value to its
// property. For Limited = 10 the setter raises the error, and the reader puts the path
// Item1.Limited in front of it.
TEST(Reader, ValuesThatDoNotFitTheirPropertyAreRejected) {
    struct {
        const char* Property;
        const char* Says;
    } cases[] = {
        {"Small = 300", "300 is out of range"},
        {"Count = 5000000000", "out of range"},
        {"Align = alMiddle", "expected one of its idents, found ident alMiddle"},
        {"Font.Color = clPurple", "found ident clPurple"},
        {"Font.Style = [fsWide]", "fsWide is not one of its elements"},
        {"Handle = 1", "Handle is read-only"},
        {"OnChange = NoSuchMethod", "method NoSuchMethod not found in class TTestRoot"},
        {"OnChange = ItemData", "method ItemData does not fit event OnChange"},
        {"Limited = 10", "error reading Item1.Limited: Limited must be at most 9"},
        {"Font = 1", "holds an object"},
        {"Caption.Size = 1", "holds no object"},
        {"Blob = 5", "expected a binary value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Property);
        // The property under test is the only one of Item1, so no other value can cause the fault.
        std::string text =
            std::string("object R: TTestRoot\n  object Item1: TTestItem\n    ") + c.Property + "\n  end\nend\n";
        TTestRoot root(nullptr);
        try {
            ReadComponentFromBytes(&root, ObjectTextToBinary(text));
            ADD_FAILURE() << "accepted";
        } catch (const EFilerError& e) {
            EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
        }
        EXPECT_EQ(root.Item1, nullptr);
        EXPECT_EQ(root.ComponentCount(), 0);
    }
}

// For a component that is not a control, Left and Top are kept as its design position and written
// out again. They are still checked for kind, so a string is refused.
TEST(Reader, AComponentKeepsItsDesignPositionButAControlUsesItsOwn) {
    const char* text = "object R: TTestRoot\n  object Item1: TTestItem\n    Left = 192\n    Top = 32\n  end\nend\n";
    TTestRoot root(nullptr);
    ReadComponentFromBytes(&root, ObjectTextToBinary(text));
    ASSERT_NE(root.Item1, nullptr);
    EXPECT_EQ(root.Item1->DesignLeft(), 192);
    EXPECT_EQ(root.Item1->DesignTop(), 32);
    std::string written = ObjectBinaryToText(WriteComponentToBytes(&root));
    EXPECT_NE(written.find("    Left = 192\n    Top = 32\n  end"), std::string::npos) << written;
    TTestRoot bad(nullptr);
    EXPECT_THROW(
        ReadComponentFromBytes(
            &bad, ObjectTextToBinary("object R: TTestRoot\n  object I: TTestItem\n    Left = 'x'\n  end\nend\n")),
        EFilerError);
    // A control has no design position: Left is not one of its properties here.
    TTestRoot panel(nullptr);
    EXPECT_THROW(
        ReadComponentFromBytes(
            &panel, ObjectTextToBinary("object R: TTestRoot\n  object P: TTestPanel\n    Left = 1\n  end\nend\n")),
        EFilerError);
}

// The stream names TTestRoot as its class, so reading it into a panel has to fail.
TEST(Reader, TheRootClassMustMatch) {
    TTestPanel wrong(nullptr);
    EXPECT_THROW(ReadComponentFromBytes(&wrong, TestFormBinary()), EFilerError);
}

TEST(Reader, EmbeddedResourceIsFoundByName) {
    auto data = FindFormResource("TTESTROOT");
    ASSERT_FALSE(data.empty());
    // The embedded resource must match a fresh conversion of the text, so a form changed without
    // rebuilding the resource fails here.
    EXPECT_EQ(Bytes(data.begin(), data.end()), TestFormBinary());
    TTestRoot* form = nullptr;
    // Finds the resource through the form's class and makes Application the owner. Deleting the
    // form by hand is allowed, but Application must not go on pointing to it as the main form.
    Application->CreateForm(form);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->Owner(), Application);
    EXPECT_EQ(form->Item1->Font()->Height(), -17);
    delete form;
    EXPECT_EQ(Application->MainForm(), nullptr);
}

// No form resource exists for this class. The panel must be freed, Application must own nothing,
// and the caller's pointer must stay null rather than refer to a freed object.
TEST(Reader, CreateFormWithoutResourceFailsAndFreesTheForm) {
    TTestPanel* panel = nullptr;
    EXPECT_THROW(Application->CreateForm(panel), EResNotFound);
    EXPECT_EQ(panel, nullptr);
    EXPECT_EQ(Application->ComponentCount(), 0);
}

TEST(Components, OwnerFreesWhatItOwns) {
    // Static because a local class cannot use the automatic variables of the function around it.
    static int alive = 0;
    struct TCounted : TComponent {
        explicit TCounted(TComponent* O) : TComponent(O) { ++alive; }
        ~TCounted() override { --alive; }
    };
    {
        TComponent owner(nullptr);
        auto* a = new TCounted(&owner);
        new TCounted(a);  // owned by a, freed with it
        new TCounted(&owner);
        EXPECT_EQ(alive, 3);
        a->SetName("A");
        // The lookup ignores case: "a" finds the component named "A".
        EXPECT_EQ(owner.FindComponent("a"), a);
        // The refused name does not undo the construction, so this component stays in the owner's
        // list and raises alive to 4.
        EXPECT_THROW((new TCounted(&owner))->SetName("A"), EComponentError);
        EXPECT_THROW(a->SetName("1x"), EComponentError);
        // Takes its own child along, so alive falls from 4 to 2. The owner keeps the third
        // component and the one whose name was refused, hence the count of 2.
        delete a;  // leaves its owner
        EXPECT_EQ(owner.ComponentCount(), 2);
    }
    EXPECT_EQ(alive, 0);
}

// TTestFont does not say how to copy itself, so Assign raises the conversion error even for a
// source of the same class, and for a null source too.
TEST(Components, AssignWithoutAnOverrideRaises) {
    TTestFont a, b;
    EXPECT_THROW(a.Assign(&b), EConvertError);
    EXPECT_THROW(a.Assign(nullptr), EConvertError);
}

}  // namespace
