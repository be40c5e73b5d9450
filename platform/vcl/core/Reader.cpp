// Reading a binary form into components: the stream is parsed whole first, then the
// root's properties are set and its children created, bound to fields and events by name.
#include "Filer.h"
#include "FormStreamFormat.h"

namespace {

using namespace formstream;

// Gives the wording for "found ..." in error messages. Types that differ only in storage share a
// word, so the four integer widths all read "integer". A value that matches no case falls through
// to "unknown".
const char* ValueTypeName(TValueType t) {
    switch (t) {
        case TValueType::vaNull:
            return "end of list";
        case TValueType::vaList:
            return "list";
        case TValueType::vaInt8:
        case TValueType::vaInt16:
        case TValueType::vaInt32:
        case TValueType::vaInt64:
            return "integer";
        case TValueType::vaExtended:
            return "extended";
        case TValueType::vaString:
        case TValueType::vaLString:
        case TValueType::vaWString:
        case TValueType::vaUTF8String:
            return "string";
        case TValueType::vaIdent:
            return "ident";
        case TValueType::vaFalse:
        case TValueType::vaTrue:
            return "boolean";
        case TValueType::vaBinary:
            return "binary";
        case TValueType::vaSet:
            return "set";
        case TValueType::vaNil:
            return "nil";
        case TValueType::vaCollection:
            return "collection";
        case TValueType::vaSingle:
            return "single";
        case TValueType::vaCurrency:
            return "currency";
        case TValueType::vaDate:
            return "date";
    }
    return "unknown";
}

bool IsStringType(TValueType t) {
    return t == TValueType::vaString || t == TValueType::vaLString || t == TValueType::vaWString ||
           t == TValueType::vaUTF8String;
}

}  // namespace

VCL_DEFINE_CLASS(TReader, (void)b)

void TReader::ReadRootComponent(TComponent* Root) {
    // Parsing and the class check come before Root is touched, so a malformed stream or a form of
    // another class throws with Root unchanged.
    TStreamObject tree = ParseFormStream(FData);
    if (!SameText(tree.ClassName, Root->ClassName()))
        throw EFilerError(tree.Offset, "expected the root class " + Root->ClassName() + ", found " + tree.ClassName);
    FRoot = Root;
    FCreated.clear();
    // The flags go up before the first property is set, so setters can tell loading from an
    // ordinary assignment. Both the failure path and the normal path have to take them down again.
    Root->SetComponentState(csLoading | csReading, true);
    try {
        if (!tree.Name.empty()) Root->SetName(tree.Name);
        ReadObject(tree, Root);
    } catch (...) {
        // Free what this read created, newest first, and clear the fields naming it.
        for (auto it = FCreated.rbegin(); it != FCreated.rend(); ++it) {
            // The field is cleared while the component still exists, because its name and class
            // are needed to find it. The class test mirrors the one in CreateChild: a component
            // refused there for its type was never stored, so the field is left alone. Newest
            // first means nested components go before the ones that contain them.
            if (const TFieldInfo* f = Root->ClassType().FindField((*it)->Name()))
                if ((*it)->InheritsFrom(*f->FieldClass)) f->Set(Root, nullptr);
            delete *it;
        }
        FCreated.clear();
        Root->SetComponentState(csLoading | csReading, false);
        throw;
    }
    // Loading ends for the root and the created components together before the first Loaded call,
    // so no Loaded method sees a sibling still marked as loading.
    Root->SetComponentState(csLoading | csReading, false);
    for (TComponent* c : FCreated) c->SetComponentState(csLoading | csReading, false);
    // Loaded runs from a local list, root first and then in creation order, which puts parents
    // before their children. FCreated is already empty and the try block is left by then, so an
    // exception from Loaded passes to the caller without undoing the load.
    std::vector<TComponent*> loaded;
    loaded.push_back(Root);
    loaded.insert(loaded.end(), FCreated.begin(), FCreated.end());
    FCreated.clear();
    for (TComponent* c : loaded) c->Loaded();
}

// Sets the object's own properties in stream order, then creates its children; CreateChild calls
// back here for each child, so the tree is walked depth first. A child can therefore rely on its
// parent's stored properties being set already.
void TReader::ReadObject(const TStreamObject& Obj, TComponent* Instance) {
    for (const auto& p : Obj.Properties) {
        try {
            ReadProperty(Instance, p);
        } catch (const EFilerError&) {
            // These errors already carry a stream offset and pass unchanged. Other library
            // exceptions, such as one raised by a property setter, are wrapped below with the
            // offset and the component and property names. Exceptions outside the Exception
            // hierarchy, std::bad_alloc for instance, pass through as they are.
            throw;
        } catch (const Exception& e) {
            std::string who = Instance->Name().empty() ? Instance->ClassName() : Instance->Name();
            throw EFilerError(p.Offset, "error reading " + who + "." + p.Name + ": " + e.Message());
        }
    }
    for (const auto& child : Obj.Children) CreateChild(child, Instance);
}

// Creates one component, names it, binds it to the root's field of that name, attaches it to
// Parent and then reads its contents. The order matters: the name must exist before the field
// lookup in a rollback can work, and the parent is in place before the property setters run.
TComponent* TReader::CreateChild(const TStreamObject& Obj, TComponent* Parent) {
    const TClassInfo* info = nullptr;
    // The classes of the fields declared by the root class and its ancestors are tried first, so a
    // class used as a field type is found without asking FindClass. The break leaves only the
    // inner loop; the !info test ends the outer one.
    for (const TClassInfo* c = &FRoot->ClassType(); c && !info; c = c->Parent)
        for (const auto& f : c->Fields)
            if (SameText(f.FieldClass->Name, Obj.ClassName)) {
                info = f.FieldClass;
                break;
            }
    if (!info) info = FindClass(Obj.ClassName);
    if (!info) throw EFilerError(Obj.Offset, "class " + Obj.ClassName + " not found");
    if (!info->Create) throw EFilerError(Obj.Offset, "class " + Obj.ClassName + " cannot be created from a form");
    // The root owns the component however deep it is nested; Parent only becomes its parent
    // component. It is recorded at once, before any step that can throw, so that ReadRootComponent
    // can free it after a failure.
    TComponent* c = info->Create(FRoot);
    FCreated.push_back(c);
    c->SetComponentState(csLoading | csReading, true);
    try {
        c->SetName(Obj.Name);
    } catch (const Exception& e) {
        throw EFilerError(Obj.Offset, e.Message());
    }
    if (!Obj.Name.empty()) {
        // A name without a matching field is fine, and the component is then reachable only
        // through its owner or parent. With a field, the class is checked before the pointer is
        // stored, since the field is declared for one particular class.
        if (const TFieldInfo* f = FRoot->ClassType().FindField(Obj.Name)) {
            if (!c->InheritsFrom(*f->FieldClass))
                throw EFilerError(Obj.Offset, "field " + Obj.Name + " of " + FRoot->ClassName() + " is a " +
                                                  f->FieldClass->Name + ", not a " + Obj.ClassName);
            f->Set(FRoot, c);
        }
    }
    c->SetParentComponent(Parent);
    ReadObject(Obj, c);
    return c;
}

// Resolves a dotted name one object at a time and sets its last segment. For "Font.Size" the loop
// finds the class property Font on Instance, moves target to the object it holds and leaves "Size"
// as the path. A declared property is tried first; only if there is none is target asked for
// properties it defines itself.
void TReader::ReadProperty(TPersistent* Instance, const TStreamProperty& Prop) {
    std::string_view path = Prop.Name;
    TPersistent* target = Instance;
    std::size_t dot;
    while ((dot = path.find('.')) != std::string_view::npos) {
        std::string_view seg = path.substr(0, dot);
        const TPropInfo* p = target->ClassType().FindProperty(seg);
        if (!p || p->Kind != TTypeKind::Class)
            throw EFilerError(Prop.Offset, "property " + std::string(seg) + " of class " + target->ClassName() +
                                               " does not exist or holds no object");
        TPersistent* sub = p->GetObject(target);
        if (!sub) throw EFilerError(Prop.Offset, "property " + std::string(seg) + " holds no object");
        target = sub;
        path.remove_prefix(dot + 1);
    }
    if (const TPropInfo* p = target->ClassType().FindProperty(path)) return ReadValue(target, *p, Prop.Value, Prop);
    // DefineProperties calls back into DefineProperty or DefineBinaryProperty, which compare their
    // name with FDefiningName and set FDefinedHandled on a match. Only the last path segment is
    // compared, because target is already the inner object.
    FDefining = &Prop;
    FDefiningName = std::string(path);
    FDefinedHandled = false;
    try {
        target->DefineProperties(this);
    } catch (...) {
        // FDefining points at the caller's property, so it must not outlive this call; while it is
        // null the two Define methods do nothing.
        FDefining = nullptr;
        throw;
    }
    FDefining = nullptr;
    if (!FDefinedHandled)
        throw EFilerError(Prop.Offset, "property " + Prop.Name + " does not exist in class " + target->ClassName());
}

void TReader::DefineBinaryProperty(const std::string& Name, TStreamProc ReadData, TStreamProc, bool) {
    // A class may announce several properties for each one being read; all but the first match
    // return here without effect.
    if (!FDefining || FDefinedHandled || !SameText(Name, FDefiningName)) return;
    const TStreamValue& v = FDefining->Value;
    if (v.Type != TValueType::vaBinary)
        throw EFilerError(v.Offset,
                          "property " + FDefining->Name + ": expected a binary value, found " + ValueTypeName(v.Type));
    FDefinedHandled = true;
    // Without a read procedure the property still counts as handled, so its data is skipped
    // instead of being reported as unknown.
    if (ReadData) {
        TMemoryStream ms(v.Binary);
        ReadData(ms);
    }
}

void TReader::DefineProperty(const std::string& Name, std::function<void(const TStreamValue&)> ReadData,
                             std::function<void(TWriter&)>, bool) {
    if (!FDefining || FDefinedHandled || !SameText(Name, FDefiningName)) return;
    FDefinedHandled = true;
    // The value is passed on whatever its type, so checking the type is up to ReadData.
    if (ReadData) ReadData(FDefining->Value);
}

// Checks the stream value against the kind of the property and hands the converted result to the
// matching setter. A value that does not fit throws before the setter is called, leaving the
// property as it was. The wrong lambda only builds the exception; the caller throws it.
void TReader::ReadValue(TPersistent* Instance, const TPropInfo& P, const TStreamValue& V, const TStreamProperty& Prop) {
    auto wrong = [&](const std::string& expected) -> EFilerError {
        return EFilerError(V.Offset, "property " + Prop.Name + ": expected " + expected + ", found " +
                                         (V.Type == TValueType::vaIdent ? "ident " + V.Str : ValueTypeName(V.Type)));
    };
    if (!P.Writable) throw EFilerError(Prop.Offset, "property " + Prop.Name + " is read-only");
    switch (P.Kind) {
        case TTypeKind::Integer:
        case TTypeKind::Int64: {
            std::int64_t v;
            if (IsIntType(V.Type)) {
                v = V.Int;
            } else if (V.Type == TValueType::vaIdent && P.Idents) {
                const TIdentMapEntry* hit = nullptr;
                // The loop runs to the end, so if two entries share a name the later one counts.
                for (const auto& e : *P.Idents)
                    if (SameText(e.Name, V.Str)) hit = &e;
                if (!hit) throw wrong("an integer or one of its idents");
                v = hit->Value;
            } else {
                throw wrong("an integer");
            }
            // Applies to values from idents as well as to plain integers; both limits are allowed.
            if (v < P.MinValue || v > P.MaxValue)
                throw EFilerError(V.Offset, "property " + Prop.Name + ": " + std::to_string(v) + " is out of range");
            return P.SetOrd(Instance, v);
        }
        case TTypeKind::Enumeration: {
            if (V.Type != TValueType::vaIdent) throw wrong("an ident");
            // The ordinal is the position in ElementNames, so the third name sets 2. Integers are
            // not accepted in place of a name.
            for (std::size_t i = 0; i < P.ElementNames.size(); ++i)
                if (SameText(P.ElementNames[i], V.Str)) return P.SetOrd(Instance, std::int64_t(i));
            throw wrong("one of its idents");
        }
        case TTypeKind::Boolean:
            if (V.Type != TValueType::vaTrue && V.Type != TValueType::vaFalse) throw wrong("a boolean");
            return P.SetOrd(Instance, V.Type == TValueType::vaTrue);
        case TTypeKind::Set: {
            if (V.Type != TValueType::vaSet) throw wrong("a set");
            std::int64_t bits = 0;
            // Element i becomes bit i: a set holding the first and third elements gives 1 + 4 = 5,
            // and an empty set gives 0. Positions from 32 on are refused, which keeps the result
            // within 32 bits.
            for (const auto& e : V.Set) {
                std::size_t i = 0;
                while (i < P.ElementNames.size() && !SameText(P.ElementNames[i], e)) ++i;
                if (i == P.ElementNames.size() || i >= 32)
                    throw EFilerError(V.Offset, "property " + Prop.Name + ": " + e + " is not one of its elements");
                bits |= std::int64_t(1) << i;
            }
            return P.SetOrd(Instance, bits);
        }
        case TTypeKind::Float:
            if (V.Type == TValueType::vaExtended || V.Type == TValueType::vaSingle || V.Type == TValueType::vaDate)
                return P.SetFloat(Instance, V.Float);
            // Currency is held as an integer count of ten-thousandths, so 12345 becomes 1.2345.
            if (V.Type == TValueType::vaCurrency) return P.SetFloat(Instance, static_cast<long double>(V.Int) / 10000);
            if (IsIntType(V.Type)) return P.SetFloat(Instance, static_cast<long double>(V.Int));
            throw wrong("a number");
        case TTypeKind::String:
            if (!IsStringType(V.Type)) throw wrong("a string");
            return P.SetStr(Instance, V.Str);
        case TTypeKind::Class:
            throw EFilerError(V.Offset, "property " + Prop.Name + " holds an object; its properties are stored as " +
                                            Prop.Name + ".Name");
        case TTypeKind::Method: {
            if (V.Type == TValueType::vaNil) {
                P.SetMethod(Instance, std::any(), "");
                return;
            }
            if (V.Type != TValueType::vaIdent) throw wrong("a method name");
            // Handlers are looked up on the root's class and bound to the root, even when the
            // event belongs to a nested component. SetMethod returning false means that the
            // handler's signature does not match the event.
            const TMethodInfo* m = FRoot->ClassType().FindMethod(V.Str);
            if (!m) throw EFilerError(V.Offset, "method " + V.Str + " not found in class " + FRoot->ClassName());
            if (!P.SetMethod(Instance, m->Bind(FRoot), m->Name))
                throw EFilerError(V.Offset, "method " + m->Name + " does not fit event " + Prop.Name);
            return;
        }
    }
}

void ReadComponentFromBytes(TComponent* Root, std::span<const std::uint8_t> Data) {
    TReader r(Data);
    r.ReadRootComponent(Root);
}
