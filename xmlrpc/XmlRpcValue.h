#ifndef QUORVANE_XMLRPC_XMLRPCVALUE_H_
#define QUORVANE_XMLRPC_XMLRPCVALUE_H_

#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace XmlRpc {

class XmlReadState;

// Process-wide printf format for doubles in the XML text ("%f"). Never changed.
extern const char* const doubleTextFormat;

// A tagged XML-RPC value that owns everything below it. Scalars live inside the value; every
// other kind lives behind one owning pointer, so a value is a kind plus one machine word and
// containers of values stay compact. Copies are always deep; nothing is shared.
class XmlRpcValue {
 public:
  enum ValueKind {
    KindNone,
    KindBoolean,
    KindInt,
    KindDouble,
    KindString,
    KindDateTime,
    KindBinary,
    KindArray,
    KindStruct
  };

  using ValueBytes = std::vector<char>;
  using ValueList = std::vector<XmlRpcValue>;
  // std::string orders by unsigned bytes, a prefix before its extensions: the member order.
  using ValueMap = std::map<std::string, XmlRpcValue>;

  XmlRpcValue() noexcept : _kind(KindNone) { _value.asPointer = nullptr; }
  XmlRpcValue(int value) noexcept : _kind(KindInt) { _value.asInt = value; }
  XmlRpcValue(const std::string& value);
  XmlRpcValue(const char* value);
  explicit XmlRpcValue(bool value) noexcept : _kind(KindBoolean) { _value.asBool = value; }
  explicit XmlRpcValue(double value) noexcept : _kind(KindDouble) { _value.asDouble = value; }
  explicit XmlRpcValue(const struct tm& value);
  explicit XmlRpcValue(const ValueBytes& value);

  XmlRpcValue(const XmlRpcValue& other);
  XmlRpcValue(XmlRpcValue&& other) noexcept;
  ~XmlRpcValue() { clear(); }

  // Safe when the source is one of this value's own elements or members: the source is
  // copied before anything of this value is released.
  XmlRpcValue& operator=(const XmlRpcValue& other);
  XmlRpcValue& operator=(XmlRpcValue&& other) noexcept;
  XmlRpcValue& operator=(int value);
  XmlRpcValue& operator=(const char* value);
  XmlRpcValue& operator=(const std::string& value);
  // Without these, a bool or double would quietly become an int.
  XmlRpcValue& operator=(bool value);
  XmlRpcValue& operator=(double value);

  void swap(XmlRpcValue& other) noexcept;

  ValueKind kind() const { return _kind; }
  bool isValid() const { return _kind != KindNone; }

  // Bytes of a string or binary value, elements of an array, members of a struct; raises
  // "type error" for any other kind.
  int length() const;

  // True only for a struct with a member of exactly this name; never inserts.
  bool contains(const std::string& name) const;

  void clear() noexcept;

  // A KindNone value takes the requested kind with an empty payload; a value of another
  // kind raises "type error" and stays as it is.
  void requireKind(ValueKind kind);

  // Grows (never shrinks) to n elements; a KindNone value becomes an array first.
  void requireArray(int n);
  // Raises unless this is an array of at least n elements.
  void requireArray(int n) const;
  void requireStruct();

  // Typed access: requireKind, then a reference to the stored payload.
  operator bool&();
  operator int&();
  operator double&();
  operator std::string&();
  operator struct tm &();
  operator ValueBytes&();

  // Element access extends the array with KindNone placeholders up to i; a negative index
  // raises std::out_of_range.
  XmlRpcValue& operator[](int i);
  const XmlRpcValue& operator[](int i) const;
  // Member access inserts a KindNone member when the name is absent.
  XmlRpcValue& operator[](const char* name);
  XmlRpcValue& operator[](const std::string& name);

  bool operator==(const XmlRpcValue& other) const;
  bool operator!=(const XmlRpcValue& other) const { return !(*this == other); }

  // The XML-RPC text form; a KindNone value writes nothing at all.
  std::string writeXml() const;
  // The exact length of writeXml's text, computed without building it.
  size_t xmlSize() const;
  // Replaces this value with the one whose <value> element starts at offset (after optional
  // white space) and moves offset past it. On false the value is KindNone and offset is
  // unchanged. Never reads outside the text. Values nested more than
  // XmlReadState::kMaxDepth deep fail the whole read, wherever they stand.
  bool readXml(const std::string& text, int& offset);

  std::ostream& print(std::ostream& os) const;

 private:
  void copyFrom(const XmlRpcValue& other);
  void appendXml(std::string& out) const;
  bool readValue(XmlReadState& in, int& offset);
  // Kind readers: each starts just after its type tag, on a KindNone value.
  bool readBoolean(const std::string& text, int& pos);
  bool readInteger(const std::string& text, int& pos);
  bool readDouble(const std::string& text, int& pos);
  bool readString(XmlReadState& in, int& pos);
  bool readDateTime(XmlReadState& in, int& pos);
  bool readBinary(XmlReadState& in, int& pos);
  bool readArray(XmlReadState& in, int& pos);
  bool readStruct(XmlReadState& in, int& pos);

  ValueKind _kind;
  union {
    bool asBool;
    int asInt;
    double asDouble;
    void* asPointer;
    std::string* asString;
    struct tm* asTime;
    ValueBytes* asBinary;
    ValueList* asArray;
    ValueMap* asStruct;
  } _value;
};

inline std::ostream& operator<<(std::ostream& os, const XmlRpcValue& value) {
  return value.print(os);
}

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCVALUE_H_
