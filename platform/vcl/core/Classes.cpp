/*
 * Implements the run-time class table, the object and component base behaviour, and the streams.
 * Each class's information links to its parent's, and lookups by name or message number climb that
 * chain from the most derived class, so the nearest declaration wins. Class information enters a
 * mutex-guarded registry, from which it can be fetched by name. Components form an ownership tree:
 * inserting and removing keep the owner's list and the child's owner pointer in step, and
 * destruction runs through the same removal path. TStream builds its exact-count and size
 * operations on the virtual Read, Write and Seek that TMemoryStream supplies over a byte vector.
 */
#include "Classes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "Filer.h"
#include "Messages.h"

namespace {

// Makes names that differ only in case the same registry key. The cast matters because tolower is
// undefined for negative char values.
struct TCaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

// A function-local static is built on first call, so classes can register during static
// initialization in whatever order source files are initialized.
std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, const TClassInfo*, TCaseLess>& Registry() {
    static std::map<std::string, const TClassInfo*, TCaseLess> r;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool TClassInfo::InheritsFrom(const TClassInfo& Other) const {
    // The walk starts at this, so a class inherits from itself. Identity is by address, which
    // relies on one TClassInfo object per class.
    for (const TClassInfo* c = this; c; c = c->Parent)
        if (c == &Other) return true;
    return false;
}

std::vector<const TPropInfo*> TClassInfo::AllProperties() const {
    std::vector<const TPropInfo*> out;
    // The result points into each class's Properties vector, so those vectors must not change
    // while it is in use. A property redeclared in a descendant appears twice, the ancestor's
    // entry first.
    if (Parent) out = Parent->AllProperties();
    for (const auto& p : Properties) out.push_back(&p);
    return out;
}

const TPropInfo* TClassInfo::FindProperty(std::string_view N) const {
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const auto& p : c->Properties)
            if (SameText(p.Name, N)) return &p;
    return nullptr;
}

const TMethodInfo* TClassInfo::FindMethod(std::string_view N) const {
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const auto& m : c->Methods)
            if (SameText(m.Name, N)) return &m;
    return nullptr;
}

const TFieldInfo* TClassInfo::FindField(std::string_view N) const {
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const auto& f : c->Fields)
            if (SameText(f.Name, N)) return &f;
    return nullptr;
}

const TMessageHandler* TClassInfo::FindMessageHandler(std::uint32_t Msg) const {
    for (const TClassInfo* c = this; c; c = c->Parent)
        for (const auto& [m, h] : c->MessageHandlers)
            if (m == Msg) return &h;
    return nullptr;
}

void RegisterClass(const TClassInfo& Info) {
    std::lock_guard lock(RegistryLock());
    // emplace leaves an existing entry alone, so the first class registered under a name keeps it.
    Registry().emplace(Info.Name, &Info);
}

const TClassInfo* FindClass(std::string_view Name) {
    std::lock_guard lock(RegistryLock());
    auto it = Registry().find(std::string(Name));
    return it == Registry().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TObject, (void)b)

void TObject::Dispatch(TMessage& Message) {
    if (const TMessageHandler* h = ClassType().FindMessageHandler(Message.Msg))
        (*h)(this, Message);
    else
        DefaultHandler(Message);
}

void TObject::DefaultHandler(TMessage&) {}

VCL_DEFINE_CLASS(TPersistent, (void)b)

void TPersistent::Assign(TPersistent* Source) {
    // The source does the copying, so a new pair of types can be supported by overriding AssignTo
    // in the source class or Assign in the destination class.
    if (Source) {
        Source->AssignTo(this);
        return;
    }
    throw EConvertError("Cannot assign a nil to a " + ClassName());
}

void TPersistent::AssignTo(TPersistent* Dest) {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " + (Dest ? Dest->ClassName() : "nil"));
}

void TPersistent::DefineProperties(TFiler*) {}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TComponent, (void)b)

bool IsValidIdent(std::string_view Ident) {
    if (Ident.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(Ident[0])) return false;
    return std::all_of(Ident.begin() + 1, Ident.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

TComponent::TComponent(TComponent* AOwner) {
    // FName is still empty here, so the owner's duplicate-name check cannot reject a new
    // component.
    if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    FComponentState |= csDestroying;
    DestroyComponents();
    // A component deleted directly must leave its owner's list, or the owner would later delete it
    // again. When DestroyComponents is deleting it, FOwner is already null and this is skipped.
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::SetName(const std::string& NewName) {
    if (NewName == FName) return;
    if (!NewName.empty() && !IsValidIdent(NewName))
        throw EComponentError("'" + NewName + "' is not a valid component name");
    if (!NewName.empty() && FOwner) {
        TComponent* other = FOwner->FindComponent(NewName);
        // The component may find itself when only the case changes, as from "button1" to
        // "Button1", and that is allowed.
        if (other && other != this) throw EComponentError("A component named " + NewName + " already exists");
    }
    FName = NewName;
}

TComponent* TComponent::FindComponent(std::string_view N) const {
    // Unnamed components hold an empty FName, so without this test an empty search would return
    // the first of them.
    if (N.empty()) return nullptr;
    for (TComponent* c : FComponents)
        if (SameText(c->FName, N)) return c;
    return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
    if (!AComponent || AComponent->FOwner == this) return;
    if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
    if (!AComponent->FName.empty() && FindComponent(AComponent->FName))
        throw EComponentError("A component named " + AComponent->FName + " already exists");
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
    Notification(AComponent, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it == FComponents.end()) return;
    // Notification runs while the component is still listed and owned. An override may change the
    // list and invalidate the iterator, hence the second search below.
    Notification(AComponent, TOperation::opRemove);
    FComponents.erase(std::find(FComponents.begin(), FComponents.end(), AComponent));
    AComponent->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
    // The list is read afresh on each pass because a destructor may free other components of this
    // owner.
    while (!FComponents.empty()) {
        TComponent* last = FComponents.back();
        RemoveComponent(last);
        delete last;
    }
}

void TComponent::GetChildren(const std::function<void(TComponent*)>& Proc, TComponent* Root) {
    if (Root != this) return;
    // Iterates over a copy so that Proc may insert or remove components without invalidating the
    // loop.
    for (TComponent* c : std::vector<TComponent*>(FComponents))
        if (!c->HasParent()) Proc(c);
}

void TComponent::SetParentComponent(TComponent*) {}

void TComponent::DefineProperties(TFiler* Filer) {
    inherited::DefineProperties(Filer);
    if (HasParent()) return;  // a control's Left and Top are published properties
    auto define = [&](const char* Name, int& Field) {
        Filer->DefineProperty(
            Name,
            [&Field, Name](const TStreamValue& V) {
                bool integer =
                    V.Type == TValueType::vaInt8 || V.Type == TValueType::vaInt16 || V.Type == TValueType::vaInt32;
                // The value's range counts, not its stored width: 300 held as vaInt32 passes,
                // 40000 does not.
                if (!integer || V.Int < INT16_MIN || V.Int > INT16_MAX)
                    throw EReadError(std::string(Name) + ": expected a 16-bit integer");
                Field = int(V.Int);
            },
            [&Field](TWriter& W) { W.WriteInteger(Field); }, Field != 0);
    };
    define("Left", FDesignLeft);
    define("Top", FDesignTop);
}
void TComponent::Loaded() {}
void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::SetComponentState(std::uint32_t Flags, bool On) {
    if (On)
        FComponentState |= Flags;
    else
        FComponentState &= ~Flags;
}

// ---------------------------------------------------------------------------------------

VCL_DEFINE_CLASS(TStream, (void)b)

std::int64_t TStream::Size() {
    std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    std::int64_t end = Seek(0, TSeekOrigin::soEnd);
    // Measuring moves the position to the end, so it is put back where it was.
    Seek(pos, TSeekOrigin::soBeginning);
    return end;
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
    // A short read throws after its bytes were consumed: with 3 bytes left in a memory stream,
    // asking for 4 copies 3 and advances before the error.
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

VCL_DEFINE_CLASS(TMemoryStream, (void)b)

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
    if (Count <= 0 || FPosition >= std::int64_t(FData.size())) return 0;
    // With 10 bytes and the position at 8, a request for 5 gives 2. The test above covers
    // positions past the end, where this difference would be negative.
    std::int64_t n = std::min<std::int64_t>(Count, std::int64_t(FData.size()) - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, std::size_t(n));
    FPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    std::size_t end = std::size_t(FPosition + Count);
    // Writing past the end fills the gap with zeros: 4 bytes of data, position 6 and Count 2 give
    // size 8, with bytes 4 and 5 zero.
    if (end > FData.size()) FData.resize(end);
    std::memcpy(FData.data() + FPosition, Buffer, std::size_t(Count));
    FPosition += Count;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    std::int64_t base = Origin == TSeekOrigin::soBeginning ? 0
                        : Origin == TSeekOrigin::soCurrent ? FPosition
                                                           : std::int64_t(FData.size());
    // Only the lower bound is clamped. A position beyond the data is kept, and the data grows only
    // on a later Write.
    FPosition = std::max<std::int64_t>(0, base + Offset);
    return FPosition;
}
