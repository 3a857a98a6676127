/*
 * Manages the life, typed access, comparison and plain printing of a variant that owns a tree of
 * values. The kind tag decides which union member is live, and every operation switches on it, so
 * tag and payload must change together. Copying builds a full duplicate, while moving and swapping
 * only hand over the payload word; assignment is made from these, with the old payload freed by a
 * temporary's destructor. Non-const access runs through the require functions, which turn a
 * KindNone value into the kind asked for and raise on any other mismatch.
 */
#include "XmlRpcValue.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "Base64.h"
#include "DateTimeText.h"
#include "XmlRpcException.h"

namespace XmlRpc {

namespace {

// Being [[noreturn]], it lets length() end its default branch without returning a value.
[[noreturn]] void raise(const char* message) { throw XmlRpcException(message); }

}  // namespace

XmlRpcValue::XmlRpcValue(const std::string& value) : _kind(KindString) {
  _value.asString = new std::string(value);
}

// value must point to a terminated string and not be null. Copying stops at the first zero byte,
// whereas the std::string constructor keeps embedded ones.
XmlRpcValue::XmlRpcValue(const char* value) : _kind(KindString) {
  _value.asString = new std::string(value);
}

XmlRpcValue::XmlRpcValue(const struct tm& value) : _kind(KindDateTime) {
  _value.asTime = new struct tm(value);
}

XmlRpcValue::XmlRpcValue(const ValueBytes& value) : _kind(KindBinary) {
  _value.asBinary = new ValueBytes(value);
}

XmlRpcValue::XmlRpcValue(const XmlRpcValue& other) : _kind(KindNone) {
  _value.asPointer = nullptr;
  copyFrom(other);
}

// Takes over the payload word and leaves other as KindNone, so only one of the two will free it.
// Being noexcept matters to ValueList: a growing vector then moves its elements instead of
// deep-copying each subtree.
XmlRpcValue::XmlRpcValue(XmlRpcValue&& other) noexcept : _kind(other._kind), _value(other._value) {
  other._kind = KindNone;
  other._value.asPointer = nullptr;
}

void XmlRpcValue::copyFrom(const XmlRpcValue& other) {
  // Only ever called on a KindNone value; the payload is built before the kind is set so
  // that a failed allocation leaves this value KindNone.
  switch (other._kind) {
    case KindNone:
      return;
    case KindBoolean:
    case KindInt:
    case KindDouble:
      _value = other._value;
      break;
    case KindString:
      _value.asString = new std::string(*other._value.asString);
      break;
    case KindDateTime:
      _value.asTime = new struct tm(*other._value.asTime);
      break;
    case KindBinary:
      _value.asBinary = new ValueBytes(*other._value.asBinary);
      break;
    case KindArray:
      // The vector copies each element with XmlRpcValue's copy constructor, which comes back to
      // copyFrom, so the tree is duplicated level by level. Structs work the same way through
      // their map.
      _value.asArray = new ValueList(*other._value.asArray);
      break;
    case KindStruct:
      _value.asStruct = new ValueMap(*other._value.asStruct);
      break;
  }
  _kind = other._kind;
}

XmlRpcValue& XmlRpcValue::operator=(const XmlRpcValue& other) {
  if (this != &other) {
    // Copy first: the source may live inside this value and would be freed by clear().
    XmlRpcValue copy(other);
    swap(copy);
  }
  return *this;
}

XmlRpcValue& XmlRpcValue::operator=(XmlRpcValue&& other) noexcept {
  if (this != &other) {
    // Emptying other into a local first keeps this correct when other is an element of this value:
    // the element is already detached when the old tree is freed with taken.
    XmlRpcValue taken(std::move(other));
    swap(taken);
  }
  return *this;
}

// These build a complete temporary and then move it in. If the allocation throws, the old value is
// untouched, and a string argument that refers to this value's own text is copied before that text
// is released.
XmlRpcValue& XmlRpcValue::operator=(int value) { return *this = XmlRpcValue(value); }
XmlRpcValue& XmlRpcValue::operator=(const char* value) { return *this = XmlRpcValue(value); }
XmlRpcValue& XmlRpcValue::operator=(const std::string& value) { return *this = XmlRpcValue(value); }
XmlRpcValue& XmlRpcValue::operator=(bool value) { return *this = XmlRpcValue(value); }
XmlRpcValue& XmlRpcValue::operator=(double value) { return *this = XmlRpcValue(value); }

void XmlRpcValue::swap(XmlRpcValue& other) noexcept {
  std::swap(_kind, other._kind);
  // Copies the whole union whichever member is live; ownership of a pointer travels with the kind
  // swapped above.
  std::swap(_value, other._value);
}

// Deleting an array or struct destroys its elements, whose destructors call clear in turn, so the
// recursion goes as deep as the nesting. The reset at the end makes a second call, such as the one
// from the destructor, harmless.
void XmlRpcValue::clear() noexcept {
  switch (_kind) {
    case KindString:
      delete _value.asString;
      break;
    case KindDateTime:
      delete _value.asTime;
      break;
    case KindBinary:
      delete _value.asBinary;
      break;
    case KindArray:
      delete _value.asArray;
      break;
    case KindStruct:
      delete _value.asStruct;
      break;
    default:
      break;
  }
  _kind = KindNone;
  _value.asPointer = nullptr;
}

int XmlRpcValue::length() const {
  switch (_kind) {
    case KindString:
      return static_cast<int>(_value.asString->size());
    case KindBinary:
      return static_cast<int>(_value.asBinary->size());
    case KindArray:
      return static_cast<int>(_value.asArray->size());
    case KindStruct:
      return static_cast<int>(_value.asStruct->size());
    default:
      raise("type error");
  }
}

bool XmlRpcValue::contains(const std::string& name) const {
  return _kind == KindStruct && _value.asStruct->count(name) != 0;
}

void XmlRpcValue::requireKind(ValueKind kind) {
  if (_kind == kind) return;
  if (_kind != KindNone) raise("type error");
  switch (kind) {
    case KindNone:
      return;
    case KindBoolean:
      _value.asBool = false;
      break;
    case KindInt:
      _value.asInt = 0;
      break;
    case KindDouble:
      _value.asDouble = 0.0;
      break;
    case KindString:
      _value.asString = new std::string();
      break;
    case KindDateTime:
      // The parentheses zero every field. That reads as January 1900 with day of month 0, which is
      // no calendar day until the caller fills it in.
      _value.asTime = new std::tm();
      break;
    case KindBinary:
      _value.asBinary = new ValueBytes();
      break;
    case KindArray:
      _value.asArray = new ValueList();
      break;
    case KindStruct:
      _value.asStruct = new ValueMap();
      break;
  }
  // Set last, so that a throwing allocation above leaves the value KindNone rather than tagged
  // with a payload it does not have.
  _kind = kind;
}

void XmlRpcValue::requireArray(int n) {
  if (n < 0) throw std::out_of_range("XmlRpcValue: negative array index");
  // requireKind would refuse other kinds too; testing here first gives the more specific message.
  if (_kind != KindArray && _kind != KindNone) raise("type error: expected an array");
  requireKind(KindArray);
  // New slots are KindNone. Growth may move the elements, so references obtained earlier from
  // operator[] must not be used afterwards.
  if (_value.asArray->size() < static_cast<size_t>(n)) _value.asArray->resize(n);
}

// A const value cannot be converted or grown, so KindNone raises here as well, and an index past
// the end is an error instead of an extension.
void XmlRpcValue::requireArray(int n) const {
  if (_kind != KindArray) raise("type error: expected an array");
  if (n > static_cast<int>(_value.asArray->size())) raise("range error: array index too large");
}

void XmlRpcValue::requireStruct() {
  if (_kind != KindStruct && _kind != KindNone) raise("type error: expected a struct");
  requireKind(KindStruct);
}

// Conversions can change the value: taking an int& from a KindNone value yields 0 and leaves it
// KindInt, after which asking for a double& raises. The reference is good only until the value is
// cleared or assigned.
XmlRpcValue::operator bool&() {
  requireKind(KindBoolean);
  return _value.asBool;
}

XmlRpcValue::operator int&() {
  requireKind(KindInt);
  return _value.asInt;
}

XmlRpcValue::operator double&() {
  requireKind(KindDouble);
  return _value.asDouble;
}

XmlRpcValue::operator std::string&() {
  requireKind(KindString);
  return *_value.asString;
}

XmlRpcValue::operator struct tm &() {
  requireKind(KindDateTime);
  return *_value.asTime;
}

XmlRpcValue::operator ValueBytes&() {
  requireKind(KindBinary);
  return *_value.asBinary;
}

XmlRpcValue& XmlRpcValue::operator[](int i) {
  if (i < 0) throw std::out_of_range("XmlRpcValue: negative array index");
  // Index 4 on a KindNone value gives an array of five elements, with 0 to 3 left as KindNone.
  requireArray(i + 1);
  return (*_value.asArray)[static_cast<size_t>(i)];
}

const XmlRpcValue& XmlRpcValue::operator[](int i) const {
  // Needed besides requireArray: index -1 would ask for 0 elements, which any array satisfies, and
  // then be cast to a huge offset.
  if (i < 0) throw std::out_of_range("XmlRpcValue: negative array index");
  requireArray(i + 1);
  return (*_value.asArray)[static_cast<size_t>(i)];
}

XmlRpcValue& XmlRpcValue::operator[](const char* name) {
  requireStruct();
  // Map nodes do not move, so unlike array elements, a member reference stays valid while other
  // members are added.
  return (*_value.asStruct)[name];
}

XmlRpcValue& XmlRpcValue::operator[](const std::string& name) {
  requireStruct();
  return (*_value.asStruct)[name];
}

bool XmlRpcValue::operator==(const XmlRpcValue& other) const {
  if (_kind != other._kind) return false;
  switch (_kind) {
    case KindNone:
      return true;
    case KindBoolean:
      return _value.asBool == other._value.asBool;
    case KindInt:
      return _value.asInt == other._value.asInt;
    case KindDouble:
      // Exact comparison without tolerance; a NaN is unequal even to itself.
      return _value.asDouble == other._value.asDouble;
    case KindString:
      return *_value.asString == *other._value.asString;
    case KindDateTime: {
      const struct tm& a = *_value.asTime;
      const struct tm& b = *other._value.asTime;
      // Only the six calendar and clock fields count. Weekday, day of year and the daylight-saving
      // flag are ignored, so a time that has them filled in equals one that does not.
      return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
             a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
    }
    case KindBinary:
      return *_value.asBinary == *other._value.asBinary;
    case KindArray:
      return *_value.asArray == *other._value.asArray;
    case KindStruct:
      // Same names in the same order, and equal values under them.
      return *_value.asStruct == *other._value.asStruct;
  }
  return false;
}

// Writes a readable form, not XML: an array of 1 and "a" gives {1,a}, and a struct with b=2 and
// a=1 gives [a:1,b:2] in map order. Strings are neither quoted nor escaped, so the text cannot be
// reliably parsed back. Numbers follow the stream's own formatting flags.
std::ostream& XmlRpcValue::print(std::ostream& os) const {
  switch (_kind) {
    case KindNone:
      break;
    case KindBoolean:
      os << _value.asBool;
      break;
    case KindInt:
      os << _value.asInt;
      break;
    case KindDouble:
      os << _value.asDouble;
      break;
    case KindString:
      os << *_value.asString;
      break;
    case KindDateTime: {
      std::string text;
      appendDateTime(*_value.asTime, text);
      os << text;
      break;
    }
    case KindBinary: {
      std::string text;
      base64Encode(_value.asBinary->data(), _value.asBinary->size(), text);
      os << text;
      break;
    }
    case KindArray: {
      os << '{';
      // Empty for the first element and a comma from then on, so no comma trails. KindNone
      // elements print nothing but keep their separators: two of them give {,}.
      const char* separator = "";
      for (const XmlRpcValue& element : *_value.asArray) {
        os << separator;
        element.print(os);
        separator = ",";
      }
      os << '}';
      break;
    }
    case KindStruct: {
      os << '[';
      const char* separator = "";
      for (const auto& [name, member] : *_value.asStruct) {
        os << separator << name << ':';
        member.print(os);
        separator = ",";
      }
      os << ']';
      break;
    }
  }
  return os;
}

}  // namespace XmlRpc
