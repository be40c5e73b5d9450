// Objects, run-time class information, persistent objects and components.
#pragma once

#include <any>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "SysUtils.h"

class TObject;
class TPersistent;
class TComponent;
class TFiler;
class TClassInfo;
struct TMessage;

// An event: a method pointer with its object, called only when assigned. The name of
// the published method it was bound to travels with it so that a writer can store it.
template <class... Args>
class TEvent {
public:
    using Function = std::function<void(Args...)>;

    TEvent() = default;
    TEvent(std::nullptr_t) {}
    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TEvent> && std::is_invocable_v<F&, Args...>>>
    TEvent(F f) : FCode(std::move(f)) {}
    TEvent(Function f, std::string MethodName) : FCode(std::move(f)), FMethodName(std::move(MethodName)) {}

    explicit operator bool() const { return static_cast<bool>(FCode); }
    void operator()(Args... a) const { FCode(std::forward<Args>(a)...); }
    const std::string& MethodName() const { return FMethodName; }

private:
    Function FCode;
    std::string FMethodName;
};

using TNotifyEvent = TEvent<TObject*>;

// ---------------------------------------------------------------------------------------
// Run-time class information: what streaming and message dispatch need to know of a class.

enum class TTypeKind { Integer, Int64, Enumeration, Boolean, Set, Float, String, Class, Method };
enum class TFloatKind { Single, Double, Extended };

// Ident <-> integer pairs for integer properties stored by name (colours, charsets).
struct TIdentMapEntry {
    std::int64_t Value;
    const char* Name;
};
using TIdentMap = std::vector<TIdentMapEntry>;

struct TMethodInfo {
    std::string Name;
    // Given an instance of the class, the bound method as a std::function inside an any;
    // an event property takes it when the function type matches its own.
    std::function<std::any(TObject*)> Bind;
};

struct TPropInfo {
    std::string Name;
    TTypeKind Kind = TTypeKind::Integer;
    TFloatKind FloatKind = TFloatKind::Double;
    std::vector<std::string> ElementNames;  // Enumeration values, Set elements
    const TIdentMap* Idents = nullptr;      // Integer properties stored by name
    const TClassInfo* PropClass = nullptr;  // Class properties
    std::optional<std::int64_t> Default;    // ordinal default: equal values are not stored
    std::int64_t MinValue = INT64_MIN;      // what the setter's type holds (Integer, Int64)
    std::int64_t MaxValue = INT64_MAX;
    bool Writable = false;  // a property without a writer is not stored

    std::function<std::int64_t(TObject*)> GetOrd;  // Integer, Int64, Enumeration, Boolean, Set
    std::function<void(TObject*, std::int64_t)> SetOrd;
    std::function<long double(TObject*)> GetFloat;
    std::function<void(TObject*, long double)> SetFloat;
    std::function<std::string(TObject*)> GetStr;
    std::function<void(TObject*, const std::string&)> SetStr;
    std::function<TPersistent*(TObject*)> GetObject;  // Class: the sub-object, loaded in place
    // Method: bind a published method (an any from TMethodInfo::Bind), or clear with an
    // empty any; false when the method's parameters do not fit the event.
    std::function<bool(TObject*, const std::any&, const std::string&)> SetMethod;
    std::function<std::string(TObject*)> GetMethodName;
};

struct TFieldInfo {
    std::string Name;
    const TClassInfo* FieldClass = nullptr;
    std::function<void(TObject*, TComponent*)> Set;  // nullptr clears the field
};

using TMessageHandler = std::function<void(TObject*, TMessage&)>;

class TClassInfo {
public:
    std::string Name;
    const TClassInfo* Parent = nullptr;
    // The virtual constructor taking the owner; empty for classes that are not components
    // or cannot be created from a stream.
    std::function<TComponent*(TComponent*)> Create;
    std::vector<TPropInfo> Properties;  // this class's own, in declaration order
    std::vector<TMethodInfo> Methods;
    std::vector<TFieldInfo> Fields;
    std::vector<std::pair<std::uint32_t, TMessageHandler>> MessageHandlers;

    bool InheritsFrom(const TClassInfo& Other) const;
    // Published properties of the class and its ancestors, ancestors first.
    std::vector<const TPropInfo*> AllProperties() const;
    const TPropInfo* FindProperty(std::string_view Name) const;
    const TMethodInfo* FindMethod(std::string_view Name) const;
    const TFieldInfo* FindField(std::string_view Name) const;
    const TMessageHandler* FindMessageHandler(std::uint32_t Msg) const;
};

// Global class registry: class name -> class information, for creating objects by name.
void RegisterClass(const TClassInfo& Info);
const TClassInfo* FindClass(std::string_view Name);

// Declares the run-time class information of a class.
#define VCL_CLASS(Self, Base)                      \
public:                                            \
    using inherited = Base;                        \
    static const TClassInfo& StaticClass();        \
    const TClassInfo& ClassType() const override { \
        return StaticClass();                      \
    }                                              \
                                                   \
private:

class TObject {
public:
    virtual ~TObject() = default;
    static const TClassInfo& StaticClass();
    virtual const TClassInfo& ClassType() const { return StaticClass(); }
    const std::string& ClassName() const { return ClassType().Name; }
    bool InheritsFrom(const TClassInfo& Info) const { return ClassType().InheritsFrom(Info); }
    // Calls the handler the class (or an ancestor) has for the message's number, else
    // DefaultHandler.
    virtual void Dispatch(TMessage& Message);
    virtual void DefaultHandler(TMessage& Message);
};

// ---------------------------------------------------------------------------------------
// Building a class's information from member pointers.

template <class T>
class TClassBuilder {
public:
    explicit TClassBuilder(std::string Name) {
        FInfo.Name = std::move(Name);
        if constexpr (!std::is_same_v<T, TObject>) FInfo.Parent = &T::inherited::StaticClass();
        if constexpr (std::is_base_of_v<TComponent, T> && std::is_constructible_v<T, TComponent*> &&
                      !std::is_abstract_v<T>)
            FInfo.Create = [](TComponent* Owner) -> TComponent* { return new T(Owner); };
    }

    // Ordinal, floating-point and string properties, by the getter's type. Without a
    // setter the property is read-only and not stored.
    template <class V>
    TClassBuilder& Property(std::string Name, V (T::*Get)() const, void (T::*Set)(V) = nullptr) {
        return AddValue<V>(std::move(Name), Get, Set);
    }
    template <class V>
    TClassBuilder& Property(std::string Name, V (T::*Get)() const, void (T::*Set)(const V&)) {
        TPropInfo p = MakeValue<V>(std::move(Name), Get);
        if (Set) {
            p.Writable = true;
            p.SetStr = [Set](TObject* o, const std::string& v) { (static_cast<T*>(o)->*Set)(v); };
        }
        FInfo.Properties.push_back(std::move(p));
        return *this;
    }
    // An enumeration stored by the names of its values (value i is Names[i]).
    template <class E>
    TClassBuilder& EnumProperty(std::string Name, E (T::*Get)() const, void (T::*Set)(E),
                                std::vector<std::string> Names) {
        TPropInfo p;
        p.Name = std::move(Name);
        p.Kind = TTypeKind::Enumeration;
        p.ElementNames = std::move(Names);
        p.GetOrd = [Get](TObject* o) { return std::int64_t((static_cast<T*>(o)->*Get)()); };
        if (Set) {
            p.Writable = true;
            p.SetOrd = [Set](TObject* o, std::int64_t v) { (static_cast<T*>(o)->*Set)(static_cast<E>(v)); };
        }
        FInfo.Properties.push_back(std::move(p));
        return *this;
    }
    // A set stored by the names of its elements; bit i of the value is element Names[i].
    TClassBuilder& SetProperty(std::string Name, std::uint32_t (T::*Get)() const, void (T::*Set)(std::uint32_t),
                               std::vector<std::string> Names) {
        TPropInfo p;
        p.Name = std::move(Name);
        p.Kind = TTypeKind::Set;
        p.ElementNames = std::move(Names);
        p.GetOrd = [Get](TObject* o) { return std::int64_t((static_cast<T*>(o)->*Get)()); };
        if (Set) {
            p.Writable = true;
            p.SetOrd = [Set](TObject* o, std::int64_t v) { (static_cast<T*>(o)->*Set)(std::uint32_t(v)); };
        }
        FInfo.Properties.push_back(std::move(p));
        return *this;
    }
    // A persistent sub-object; a reader loads its stored properties into it in place.
    template <class P>
    TClassBuilder& ObjectProperty(std::string Name, P* (T::*Get)() const, void (T::*Set)(P*) = nullptr) {
        static_assert(std::is_base_of_v<TPersistent, P>);
        TPropInfo p;
        p.Name = std::move(Name);
        p.Kind = TTypeKind::Class;
        p.PropClass = &P::StaticClass();
        p.Writable = Set != nullptr;
        p.GetObject = [Get](TObject* o) -> TPersistent* { return (static_cast<T*>(o)->*Get)(); };
        FInfo.Properties.push_back(std::move(p));
        return *this;
    }
    // An event property over a TEvent member.
    template <class... A>
    TClassBuilder& Event(std::string Name, TEvent<A...> T::*Member) {
        TPropInfo p;
        p.Name = std::move(Name);
        p.Kind = TTypeKind::Method;
        p.Writable = true;
        p.SetMethod = [Member](TObject* o, const std::any& m, const std::string& name) {
            auto& ev = static_cast<T*>(o)->*Member;
            if (!m.has_value()) {
                ev = TEvent<A...>();
                return true;
            }
            auto* f = std::any_cast<typename TEvent<A...>::Function>(&m);
            if (!f) return false;
            ev = TEvent<A...>(*f, name);
            return true;
        };
        p.GetMethodName = [Member](TObject* o) {
            const auto& ev = static_cast<T*>(o)->*Member;
            return ev ? ev.MethodName() : std::string();
        };
        FInfo.Properties.push_back(std::move(p));
        return *this;
    }
    // Declared after a property: its ordinal default (a value equal to it is not stored).
    TClassBuilder& Default(std::int64_t Value) {
        FInfo.Properties.back().Default = Value;
        return *this;
    }
    // Declared after an integer property: the idents it may be stored as.
    TClassBuilder& Idents(const TIdentMap& Map) {
        FInfo.Properties.back().Idents = &Map;
        return *this;
    }
    // A published method, which a stream binds to events by its name.
    template <class... A>
    TClassBuilder& Method(std::string Name, void (T::*M)(A...)) {
        FInfo.Methods.push_back(
            {std::move(Name), [M](TObject* o) {
                 T* self = static_cast<T*>(o);
                 return std::any(std::function<void(A...)>([self, M](A... a) { (self->*M)(std::forward<A>(a)...); }));
             }});
        return *this;
    }
    // A published field, set by a reader to the component of the same name.
    template <class C>
    TClassBuilder& Field(std::string Name, C* T::*Member) {
        FInfo.Fields.push_back({std::move(Name), &C::StaticClass(), [Member](TObject* o, TComponent* c) {
                                    static_cast<T*>(o)->*Member = static_cast<C*>(c);
                                }});
        return *this;
    }
    // A handler for a window message, dispatched by number.
    TClassBuilder& Message(std::uint32_t Msg, void (T::*Handler)(TMessage&)) {
        FInfo.MessageHandlers.push_back(
            {Msg, [Handler](TObject* o, TMessage& m) { (static_cast<T*>(o)->*Handler)(m); }});
        return *this;
    }

    TClassInfo Build() { return std::move(FInfo); }

private:
    template <class V>
    TPropInfo MakeValue(std::string Name, V (T::*Get)() const) {
        TPropInfo p;
        p.Name = std::move(Name);
        if constexpr (std::is_same_v<V, bool>) {
            p.Kind = TTypeKind::Boolean;
            p.GetOrd = [Get](TObject* o) { return std::int64_t((static_cast<T*>(o)->*Get)()); };
        } else if constexpr (std::is_integral_v<V>) {
            p.Kind = sizeof(V) > 4 ? TTypeKind::Int64 : TTypeKind::Integer;
            p.MinValue = std::int64_t(std::numeric_limits<V>::min());
            if constexpr (std::is_unsigned_v<V> && sizeof(V) >= 8)
                p.MaxValue = INT64_MAX;
            else
                p.MaxValue = std::int64_t(std::numeric_limits<V>::max());
            p.GetOrd = [Get](TObject* o) { return std::int64_t((static_cast<T*>(o)->*Get)()); };
        } else if constexpr (std::is_floating_point_v<V>) {
            p.Kind = TTypeKind::Float;
            p.FloatKind = std::is_same_v<V, float>    ? TFloatKind::Single
                          : std::is_same_v<V, double> ? TFloatKind::Double
                                                      : TFloatKind::Extended;
            p.GetFloat = [Get](TObject* o) { return static_cast<long double>((static_cast<T*>(o)->*Get)()); };
        } else {
            static_assert(std::is_same_v<V, std::string>, "unsupported property type");
            p.Kind = TTypeKind::String;
            p.GetStr = [Get](TObject* o) { return (static_cast<T*>(o)->*Get)(); };
        }
        return p;
    }

    template <class V>
    TClassBuilder& AddValue(std::string Name, V (T::*Get)() const, void (T::*Set)(V)) {
        TPropInfo p = MakeValue<V>(std::move(Name), Get);
        if (Set) {
            p.Writable = true;
            if constexpr (std::is_integral_v<V>) {
                p.SetOrd = [Set](TObject* o, std::int64_t v) { (static_cast<T*>(o)->*Set)(static_cast<V>(v)); };
            } else if constexpr (std::is_floating_point_v<V>) {
                p.SetFloat = [Set](TObject* o, long double v) { (static_cast<T*>(o)->*Set)(static_cast<V>(v)); };
            } else {
                p.SetStr = [Set](TObject* o, const std::string& v) { (static_cast<T*>(o)->*Set)(v); };
            }
        }
        FInfo.Properties.push_back(std::move(p));
        return *this;
    }

    TClassInfo FInfo;
};

// Defines StaticClass() for a class: VCL_DEFINE_CLASS(TMyComponent, b.Property(...); ...)
// registers the class on first use.
#define VCL_DEFINE_CLASS(Self, ...)                                 \
    const TClassInfo& Self::StaticClass() {                         \
        static const TClassInfo info = [] {                         \
            TClassBuilder<Self> b(#Self);                           \
            __VA_ARGS__;                                            \
            return b.Build();                                       \
        }();                                                        \
        static const bool registered = (RegisterClass(info), true); \
        (void)registered;                                           \
        return info;                                                \
    }

// ---------------------------------------------------------------------------------------

// An object that can copy itself and store data of its own beyond published properties.
class TPersistent : public TObject {
    VCL_CLASS(TPersistent, TObject)
public:
    // Copies Source into this object: the base asks Source to assign itself to this.
    virtual void Assign(TPersistent* Source);

protected:
    // Copies this object into Dest; the base raises EConvertError.
    virtual void AssignTo(TPersistent* Dest);
    // Declares unpublished data a filer stores with the object; the base declares none.
    virtual void DefineProperties(TFiler* Filer);

    friend class TReader;
    friend class TWriter;
};

enum TComponentStateFlag : std::uint32_t {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csDestroying = 1u << 2,
};

enum class TOperation { opInsert, opRemove };

// A component: it has a name and an owner, and frees the components it owns.
class TComponent : public TPersistent {
    VCL_CLASS(TComponent, TPersistent)
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    // A valid identifier, unique among the owner's components (case-insensitive), or empty.
    virtual void SetName(const std::string& NewName);
    int ComponentCount() const { return int(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(std::size_t(Index)); }
    TComponent* FindComponent(std::string_view Name) const;
    std::uint32_t ComponentState() const { return FComponentState; }

    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);
    // Frees every owned component, last first.
    void DestroyComponents();

    // The objects a writer stores inside this one: the base gives the components it owns
    // that have no parent of their own, when this is the root being written.
    virtual void GetChildren(const std::function<void(TComponent*)>& Proc, TComponent* Root);
    // Where a reader puts a component read inside this one's description.
    virtual void SetParentComponent(TComponent* Parent);
    virtual TComponent* GetParentComponent() const { return nullptr; }
    virtual bool HasParent() const { return false; }

    // Where a designer placed a component that is not a control; stored as "Left" and
    // "Top", of no meaning at run time.
    int DesignLeft() const { return FDesignLeft; }
    int DesignTop() const { return FDesignTop; }

protected:
    void DefineProperties(TFiler* Filer) override;
    // Called once every component of a stream has been read.
    virtual void Loaded();
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    void SetComponentState(std::uint32_t Flags, bool On);

private:
    TComponent* FOwner = nullptr;
    std::string FName;
    std::vector<TComponent*> FComponents;
    std::uint32_t FComponentState = 0;
    int FDesignLeft = 0, FDesignTop = 0;

    friend class TReader;
};

bool IsValidIdent(std::string_view Ident);

// ---------------------------------------------------------------------------------------
// Streams.

class EStreamError : public Exception {
    using Exception::Exception;
};
class EReadError : public EStreamError {
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
    using EStreamError::EStreamError;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
    VCL_CLASS(TStream, TObject)
public:
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
    std::int64_t Size();
    // Read or write exactly Count bytes, else EReadError / EWriteError.
    void ReadBuffer(void* Buffer, std::int64_t Count);
    void WriteBuffer(const void* Buffer, std::int64_t Count);
};

class TMemoryStream : public TStream {
    VCL_CLASS(TMemoryStream, TStream)
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> Bytes) : FData(std::move(Bytes)) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    const std::vector<std::uint8_t>& Bytes() const { return FData; }

private:
    std::vector<std::uint8_t> FData;
    std::int64_t FPosition = 0;
};
