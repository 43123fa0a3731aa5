// Preservable objects: objects that save their published properties to a
// stream, a string or a file and load them back. The settings file is one.
//
// Stream form: a sequence of records, then one 00 byte. A record is
//   NameLen (1 byte, 1..255; 00 ends the sequence), Name (NameLen bytes),
//   Type (1 byte), Length (only for types A_, B_ and F_: (Type & 0x0F) + 1
//   bytes, little-endian), Value.
// Type bytes (values little-endian):
//   10 11 13      unsigned integer of 1, 2, 4 bytes
//   20 21 23 27   signed integer of 1, 2, 4, 8 bytes
//   33 37         IEEE float of 4, 8 bytes
//   40            boolean true (the byte 1)
//   47            currency, value x 10000 as 8 signed bytes
//   80            one byte: a character, or a 1-byte string
//   81..8F        byte string of (Type & 0x0F) + 1 bytes
//   90            one UTF-16 unit: a wide character, or a 1-character wide string
//   91..9F        wide string of (Type & 0x0F) + 1 characters
//   A0 A1 A3      byte string with a 1-, 2- or 4-byte length
//   B0 B1 B3      wide string with a 1-, 2- or 4-byte character count
//   F0..FF        a count of sub-items (reserved: never written, skipped)
// Other types 1_..4_ carry (Type & 0x0F) + 1 bytes; the rest carry nothing.
//
// Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zrbase/ZRClasses.h"

// ------------------------------------------------------------ object classes

// An object that can save itself. Not copyable: descendants bind their
// properties to their own address.
class TZRAbstractHalfPreservableObject {
 public:
  TZRAbstractHalfPreservableObject() = default;
  TZRAbstractHalfPreservableObject(const TZRAbstractHalfPreservableObject&) = delete;
  TZRAbstractHalfPreservableObject& operator=(const TZRAbstractHalfPreservableObject&) = delete;
  virtual ~TZRAbstractHalfPreservableObject() = default;

  // Saves into a growable memory stream and copies its bytes into Data.
  virtual void SaveToString(std::string& data);
  std::string SaveToString() {
    std::string data;
    SaveToString(data);
    return data;
  }
  // Whether SaveToFile writes through a 4 KiB write cache.
  virtual bool UseWriteCache() const { return true; }
  virtual void SaveToStream(TStream& stream) = 0;

  // Replaces the file as a whole: the object is written to a new file beside
  // it, which is flushed to the device and renamed over the old one, so a
  // crash or a failed save leaves either the old or the new content, never a
  // mix. On failure the new file is removed and the error passes on
  // (EFCreateError when the file cannot be created or renamed, EWriteError
  // when a write fails, or whatever SaveToStream raises). The file is the
  // owner's alone: a new one gets rw-------, an existing one keeps its
  // owner's bits and loses the group's and others'; the new file is
  // rw------- while it is written.
  void SaveToFile(const std::string& fileName);
};

// What SaveToFile's new file is called while it is written: the file's name,
// this suffix and six characters.
inline constexpr std::string_view kSaveTempSuffix = ".tmp-";

// Removes the new files of SaveToFile(FileName) that a save cut short left
// behind (a kill, a power cut): those at least MinAgeSeconds old, so that a
// save under way in another process is never touched. Returns how many were
// removed; a folder that cannot be read removes nothing.
int RemoveStaleSaveFiles(const std::string& fileName, int32_t minAgeSeconds = 60);

// An object that can also load itself.
class TZRAbstractPreservableObject : public TZRAbstractHalfPreservableObject {
 public:
  // Empty Data clears the object; otherwise Data is read in place through a
  // read-only memory stream by LoadFromStream.
  virtual void LoadFromString(std::string_view data);
  // Whether LoadFromFile reads through a 4 KiB read cache.
  virtual bool UseReadCache() const { return true; }
  virtual void Clear() = 0;
  virtual void LoadFromStream(TStream& stream) = 0;

  // Opens the file for reading (EFOpenError when it cannot); an empty file
  // clears the object, any other is read by LoadFromStream.
  void LoadFromFile(const std::string& fileName);
};

class TZRPreservableObject;
struct TZRDataRecord;

// Compares names ignoring the letter case of ASCII letters only (other bytes,
// such as GBK lead bytes, must match exactly).
bool SameTextAscii(std::string_view a, std::string_view b);

// ------------------------------------------------------- published properties

// A fixed-point amount with four decimals, kept as value x 10000.
struct TZRCurrency {
  int64_t Scaled = 0;

  // Rounds to the nearest 1/10000 (halves to even); out-of-range values
  // saturate and NaN gives 0.
  static TZRCurrency FromDouble(double value);
  double ToDouble() const { return static_cast<double>(Scaled) / 10000.0; }
  friend bool operator==(TZRCurrency, TZRCurrency) = default;
};

// The kind of a published property. Integer kinds are UInt8..Int32.
enum class TZRPropertyKind : uint8_t {
  UInt8, UInt16, UInt32, Int8, Int16, Int32, Int64,
  Single, Double, Currency,
  Bool, Char, WideChar,
  String, WideString,
  Object,   // a nested TZRPreservableObject, saved as a byte string
  Strings,  // a TStringList, saved as its text
};

// What a value property's accessors carry: int64_t for the integer kinds,
// Int64, Bool, Char (the byte, 0..255), WideChar and Currency (the scaled
// value); double for Single and Double; the strings as they are.
using TZRPropertyValue = std::variant<int64_t, double, std::string, std::u16string>;

// One published property of one object: its name, kind, whether it is saved
// (stored) and its accessors bound to the object.
class TZRProperty {
 public:
  const std::string& Name() const { return name_; }
  TZRPropertyKind Kind() const { return kind_; }
  bool Stored() const { return stored_; }
  // Keeps the property out of saved files (it still loads and clears).
  TZRProperty& NotStored() {
    stored_ = false;
    return *this;
  }

  // Value kinds only.
  TZRPropertyValue Get() const { return get_(); }
  void Set(const TZRPropertyValue& value) const { set_(value); }
  // Object kinds only; null when the object does not exist.
  TZRPreservableObject* Object() const { return object_ ? object_() : nullptr; }
  TStringList* Strings() const { return strings_ ? strings_() : nullptr; }

 private:
  friend class TZRPropertyList;
  std::string name_;
  TZRPropertyKind kind_ = TZRPropertyKind::Int32;
  bool stored_ = true;
  std::function<TZRPropertyValue()> get_;
  std::function<void(const TZRPropertyValue&)> set_;
  std::function<TZRPreservableObject*()> object_;
  std::function<TStringList*()> strings_;
};

namespace zrdata_detail {
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

template <class T>
constexpr bool kIsObject = std::is_base_of_v<TZRPreservableObject, T> || std::is_same_v<T, TStringList>;

// The kind of a value property of C++ type T.
template <class T>
constexpr TZRPropertyKind KindOf() {
  using K = TZRPropertyKind;
  if constexpr (std::is_same_v<T, bool>) return K::Bool;
  else if constexpr (std::is_same_v<T, char>) return K::Char;
  else if constexpr (std::is_same_v<T, char16_t>) return K::WideChar;
  else if constexpr (std::is_same_v<T, uint8_t>) return K::UInt8;
  else if constexpr (std::is_same_v<T, uint16_t>) return K::UInt16;
  else if constexpr (std::is_same_v<T, uint32_t>) return K::UInt32;
  else if constexpr (std::is_same_v<T, int8_t>) return K::Int8;
  else if constexpr (std::is_same_v<T, int16_t>) return K::Int16;
  else if constexpr (std::is_same_v<T, int32_t>) return K::Int32;
  else if constexpr (std::is_same_v<T, int64_t>) return K::Int64;
  else if constexpr (std::is_same_v<T, float>) return K::Single;
  else if constexpr (std::is_same_v<T, double>) return K::Double;
  else if constexpr (std::is_same_v<T, TZRCurrency>) return K::Currency;
  else if constexpr (std::is_same_v<T, std::string>) return K::String;
  else if constexpr (std::is_same_v<T, std::u16string>) return K::WideString;
  else static_assert(!sizeof(T*), "no published property kind for this type");
}

template <class T>
TZRPropertyValue ToValue(const T& v) {
  if constexpr (std::is_same_v<T, char>) return int64_t{static_cast<uint8_t>(v)};
  else if constexpr (std::is_integral_v<T>) return static_cast<int64_t>(v);
  else if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
  else if constexpr (std::is_same_v<T, TZRCurrency>) return v.Scaled;
  else return v;
}

template <class T>
T FromValue(const TZRPropertyValue& v) {
  if constexpr (std::is_same_v<T, bool>) return std::get<int64_t>(v) != 0;
  else if constexpr (std::is_integral_v<T>) return static_cast<T>(std::get<int64_t>(v));
  else if constexpr (std::is_same_v<T, float>) return static_cast<float>(std::get<double>(v));
  else if constexpr (std::is_same_v<T, double>) return std::get<double>(v);
  else if constexpr (std::is_same_v<T, TZRCurrency>) return TZRCurrency{std::get<int64_t>(v)};
  else return std::get<T>(v);
}
}  // namespace zrdata_detail

// The published properties of one object, in declaration order. A class
// fills it in its DefineProperties, one line per property:
//   list.Add("Username", &TConfig::GetUsername, &TConfig::SetUsername);
//   list.Add("RunCount", &TConfig::runCount_);          // a field, no setter
//   list.Add("Lines", &TConfig::lines_);                // TStringList field
//   list.Add("Sub", &TConfig::sub_);                    // TZRPreservableObject
//                                                      // field or unique_ptr
//   list.Add("Old", &TConfig::old_).NotStored();
// The kind follows from the C++ type: bool, char (1 byte), char16_t,
// uint8/16/32_t, int8/16/32/64_t, float, double, TZRCurrency, std::string
// (GBK bytes), std::u16string, a TZRPreservableObject descendant (field,
// std::unique_ptr field, or a const getter returning a pointer), TStringList.
// A getter is a const member function returning T or const T&; a setter takes
// T or const T&. Names are 1..255 ASCII bytes.
class TZRPropertyList {
 public:
  explicit TZRPropertyList(TZRPreservableObject& owner) : owner_(owner) {}
  TZRPropertyList(const TZRPropertyList&) = delete;
  TZRPropertyList& operator=(const TZRPropertyList&) = delete;

  // A value property with a getter and a setter.
  template <class C, class R, class A, class Ret>
  TZRProperty& Add(std::string name, R (C::*get)() const, Ret (C::*set)(A)) {
    using T = std::remove_cvref_t<R>;
    static_assert(std::is_same_v<T, std::remove_cvref_t<A>>, "getter and setter disagree on the type");
    C* self = &Self<C>();
    return AddValue<T>(std::move(name), [self, get] { return zrdata_detail::ToValue<T>((self->*get)()); },
                       [self, set](const TZRPropertyValue& v) { (self->*set)(zrdata_detail::FromValue<T>(v)); });
  }

  // A field: a value, a nested object, a std::unique_ptr to one, or a string list.
  template <class C, class T>
    requires(!std::is_function_v<T>)
  TZRProperty& Add(std::string name, T C::*field) {
    C* self = &Self<C>();
    if constexpr (zrdata_detail::IsUniquePtr<T>::value) {
      return AddObject(std::move(name), [self, field] { return (self->*field).get(); });
    } else if constexpr (zrdata_detail::kIsObject<T>) {
      return AddObject(std::move(name), [self, field] { return &(self->*field); });
    } else {
      return AddValue<T>(std::move(name), [self, field] { return zrdata_detail::ToValue<T>(self->*field); },
                         [self, field](const TZRPropertyValue& v) { self->*field = zrdata_detail::FromValue<T>(v); });
    }
  }

  // A value property of type T through accessors of its own, for a value
  // kept elsewhere than in a field of the owner: Get() returns T, Set(T).
  template <class T, class G, class S>
  TZRProperty& AddAccessors(std::string name, G get, S set) {
    return AddValue<T>(
        std::move(name), [get = std::move(get)] { return zrdata_detail::ToValue<T>(get()); },
        [set = std::move(set)](const TZRPropertyValue& v) { set(zrdata_detail::FromValue<T>(v)); });
  }

  // A nested object or string list reached through a getter (null: none).
  template <class C, class T>
    requires zrdata_detail::kIsObject<T>
  TZRProperty& Add(std::string name, T* (C::*get)() const) {
    C* self = &Self<C>();
    return AddObject(std::move(name), [self, get] { return (self->*get)(); });
  }

  int Count() const { return static_cast<int>(items_.size()); }
  const TZRProperty& operator[](int i) const { return items_.at(static_cast<size_t>(i)); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // The first property of that name, ignoring ASCII letter case; null if none.
  const TZRProperty* Find(std::string_view name) const;

 private:
  template <class C>
  C& Self() {
    return dynamic_cast<C&>(owner_);
  }
  TZRProperty& NewItem(std::string name, TZRPropertyKind kind);

  template <class T, class G, class S>
  TZRProperty& AddValue(std::string name, G get, S set) {
    TZRProperty& p = NewItem(std::move(name), zrdata_detail::KindOf<T>());
    p.get_ = std::move(get);
    p.set_ = std::move(set);
    return p;
  }

  template <class G>
  TZRProperty& AddObject(std::string name, G get) {
    using T = std::remove_pointer_t<decltype(get())>;
    if constexpr (std::is_same_v<T, TStringList>) {
      TZRProperty& p = NewItem(std::move(name), TZRPropertyKind::Strings);
      p.strings_ = std::move(get);
      return p;
    } else {
      TZRProperty& p = NewItem(std::move(name), TZRPropertyKind::Object);
      p.object_ = [get] { return static_cast<TZRPreservableObject*>(get()); };
      return p;
    }
  }

  TZRPreservableObject& owner_;
  std::vector<TZRProperty> items_;
};

// Saves, clears and loads its published properties.
//
// Contract for descendants: override DefineProperties, call the base class's
// DefineProperties first, then add this class's properties in declaration
// order. It runs once per object, on the first save, load, clear or
// Properties() call, which must come after the most derived constructor has
// started (a constructor body may call Clear, a base constructor may not).
//
// Saving writes one record per stored property in declaration order:
// integers, characters and 64-bit integers only when not 0, booleans only
// when true, floats and currency always, strings only when not empty, a
// nested object when it exists (its own stream form as a byte string), a
// string list when its text is not empty.
//
// Clear sets every value property to zero or empty through its setter, in
// declaration order; nested objects are cleared, string lists emptied.
//
// LoadFromStream clears, then reads records up to the end byte and hands
// each to the first property whose name matches ignoring ASCII letter case
// and whose kind the record's type allows; other records are skipped. The
// setter runs for every record, in file order, so a setter that resets other
// properties must belong to a property declared before those. On failure
// the values read so far stay set.
class TZRPreservableObject : public TZRAbstractPreservableObject {
 public:
  void SaveToStream(TStream& stream) override;
  void Clear() override;
  void LoadFromStream(TStream& stream) override;

  const TZRPropertyList& Properties();

 protected:
  virtual void DefineProperties(TZRPropertyList& list) { (void)list; }

 private:
  void Apply(const TZRDataRecord& record);
  std::unique_ptr<TZRPropertyList> properties_;
};

// ------------------------------------------------------------- single records

// One record as read: the name, the type byte, the count of a sub-item record
// and the value bytes (numbers little-endian, wide strings UTF-16LE).
struct TZRDataRecord {
  std::string Name;
  uint8_t Type = 0;
  uint64_t Count = 0;  // types F_ only
  std::string Value;

  // Types 1_ zero-extended, 2_ sign-extended, others as 2_ (up to 8 bytes).
  int64_t AsInteger() const;
  // 33 and 37 as read, 47 divided by 10000; 0 for other types.
  double AsFloat() const;
  // The value bytes as UTF-16LE units (an odd last byte is dropped).
  std::u16string AsWideString() const;
};

// Writes single records. Integers go out with their full size; strings pick
// the shortest type (8_ up to 15 bytes or characters, then A0/A1/A3 or
// B0/B1/B3); an empty string writes nothing (no type can carry it). Names
// are cut to 255 bytes.
class TZRDataWriter {
 public:
  TZRDataWriter() = delete;

  static void WriteUInt8(TStream& s, std::string_view name, uint8_t value);
  static void WriteUInt16(TStream& s, std::string_view name, uint16_t value);
  static void WriteUInt32(TStream& s, std::string_view name, uint32_t value);
  static void WriteInt8(TStream& s, std::string_view name, int8_t value);
  static void WriteInt16(TStream& s, std::string_view name, int16_t value);
  static void WriteInt32(TStream& s, std::string_view name, int32_t value);
  static void WriteInt64(TStream& s, std::string_view name, int64_t value);
  static void WriteSingle(TStream& s, std::string_view name, float value);
  static void WriteDouble(TStream& s, std::string_view name, double value);
  static void WriteCurrency(TStream& s, std::string_view name, TZRCurrency value);
  // Type 40 with the byte 1 or 0.
  static void WriteBool(TStream& s, std::string_view name, bool value);
  static void WriteChar(TStream& s, std::string_view name, char value);
  static void WriteWideChar(TStream& s, std::string_view name, char16_t value);
  static void WriteString(TStream& s, std::string_view name, std::string_view value);
  static void WriteWideString(TStream& s, std::string_view name, std::u16string_view value);
  // The 00 byte that ends a sequence.
  static void WriteEnd(TStream& s);
};

// Reads single records.
class TZRDataReader {
 public:
  TZRDataReader() = delete;

  // Reads the next record into Record; false at the end byte. A stream that
  // ends early raises EReadError (so does a length larger than what a stream
  // of known size still holds, before anything is allocated; on streams of
  // unknown size memory grows only with the bytes actually read). A string
  // length of 0 raises "错误的字符数", a sub-item count of 0 "错误的子项数".
  static bool ReadRecord(TStream& s, TZRDataRecord& record);
};
