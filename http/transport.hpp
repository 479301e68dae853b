#pragma once
// The transport-neutral meeting point between an HTTP engine (HTTP/1.1,
// HTTP/2, HTTP/3, or an in-memory test transport) and the code that answers
// requests (the API and the proxy). Nothing here knows Tolvu.
//
// Threading: an engine calls the Handler on a worker thread, never on an I/O
// thread, so a handler may block (database, upstream). Body reads and response
// writes block that worker until the engine has moved the bytes (flow control);
// a body handed over as a BodySource is sent without the worker.

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace tolvu::http {

class AsyncBodyReader;

// "content-type" -> "Content-Type": first letter and every letter after "-"
// upper case, the rest lower case. Names holding a blank or a byte that is not
// a token character are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The values of one field in arrival order. Nearly every field has one value,
// and it is held in place, without an allocation of its own.
class HeaderValues : public boost::container::small_vector<std::string, 1> {
 public:
  using small_vector::small_vector;
  HeaderValues(const std::vector<std::string>& v) : small_vector(v.begin(), v.end()) {}  // NOLINT: converts
  operator std::vector<std::string>() const { return {begin(), end()}; }                 // NOLINT: converts

  friend bool operator==(const HeaderValues& a, const HeaderValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const HeaderValues& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// A field name written in the code in canonical form ("Content-Type"),
// checked when the program is built: setting it skips the look at its
// spelling that a name from elsewhere needs.
class FieldName {
 public:
  consteval explicit FieldName(const char* name) : name_(name) {
    if (!IsCanonicalToken(name_)) throw "a field name in code is a token in canonical form";
  }
  constexpr std::string_view view() const { return name_; }

 private:
  static constexpr bool IsCanonicalToken(std::string_view name) {
    if (name.empty()) return false;
    bool word_start = true;
    for (char c : name) {
      bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
      bool other = (c >= '0' && c <= '9') || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!lower && !upper && !other) return false;
      if ((word_start && lower) || (!word_start && upper)) return false;
      word_start = c == '-';
    }
    return true;
  }
  std::string_view name_;
};

// Header map: canonical name -> values in arrival order. Iterates sorted by
// name. The fields sit in one sorted array: a message's handful of fields
// takes one allocation, and a lookup compares a few short names (any
// spelling of a token name finds it; a name that is not a token only as
// written).
class Header {
 public:
  using Field = std::pair<std::string, HeaderValues>;
  using Fields = std::vector<Field>;
  using iterator = Fields::iterator;
  using const_iterator = Fields::const_iterator;
  // A sorted name -> values map, for header sets kept apart from a message
  // (stored answers).
  using Map = std::map<std::string, HeaderValues, std::less<>>;

  Header() = default;
  // A copy takes the fields only, not the room Recycle keeps.
  Header(const Header& o) : fields_(o.fields_) {}
  Header& operator=(const Header& o) {
    if (this != &o) fields_ = o.fields_;
    return *this;
  }
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  // The same without a copy: valid until the header is next changed (the
  // fields share one array, so any insertion or removal may move them).
  std::string_view GetView(std::string_view name) const;
  const HeaderValues* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The same copying the value (a value set again goes into the room the
  // field has). The value must not point into this header.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, const char* value) { Set(name, std::string_view(value)); }
  void Add(std::string_view name, const char* value) { Add(name, std::string_view(value)); }
  // The same for a name known to be canonical.
  void Set(FieldName name, std::string_view value);
  void Set(FieldName name, std::string value);
  void Set(FieldName name, const char* value) { Set(name, std::string_view(value)); }
  void Del(std::string_view name);
  // The values of `name`, an empty entry made when it is missing.
  HeaderValues& At(std::string_view name);
  // The same taking the name over for a new field (no copy of a long name).
  HeaderValues& At(std::string&& name);
  HeaderValues& At(const char* name) { return At(std::string_view(name)); }
  HeaderValues& At(FieldName name);
  // Removes one field; the iterator after it.
  iterator erase(const_iterator it) { return fields_.erase(it); }
  iterator erase(const_iterator first, const_iterator last) { return fields_.erase(first, last); }
  void Clear() { fields_.clear(); }
  // Clear for a map filled again message after message (a connection's
  // requests): the fields' strings keep their room, and AddUnsorted fills
  // them again before it allocates.
  void Recycle();
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  // Room for `fields` fields, for a caller about to set that many.
  void Reserve(size_t fields) { fields_.reserve(fields); }

  // For parsers, which get many fields in arrival order: AddUnsorted only
  // appends, and Seal then sorts once and joins repeated names (values in
  // arrival order), so a head of thousands of small fields costs n log n
  // instead of a sorted insertion each. Nothing else may use the header
  // between the first AddUnsorted and Seal.
  void AddUnsorted(std::string_view name, std::string value);
  // The same copying the value, into a recycled field's room when there is one.
  void AddUnsorted(std::string_view name, std::string_view value);
  void AddUnsorted(std::string_view name, const char* value) { AddUnsorted(name, std::string_view(value)); }
  void Seal();
  // For a scanner that gives token names already in the map's order, with
  // repeated names next to each other: the field goes last, or its value
  // joins the last field of the same name, and no Seal follows. `canonical`
  // vouches that the name is spelled canonically.
  void AddInOrder(std::string_view name, std::string_view value, bool canonical);
  // AddInOrder for a whole message's fields. Into an empty map the spares,
  // which Recycle left in the last message's order, are written over where
  // they lie: a peer's next message of the same names copies its values.
  struct OrderedField {
    std::string_view name;
    std::string_view value;
    bool canonical = false;
  };
  void FillInOrder(std::span<const OrderedField> fields);

  // The field array itself, for a caller that rewrites it in one pass (a
  // merge in place). It must leave the names canonical and in order.
  Fields& RawFields() { return fields_; }

  iterator begin() { return fields_.begin(); }
  iterator end() { return fields_.end(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  size_t IndexOf(std::string_view name) const;
  void ReserveFirst();
  Field& AppendField(std::string_view name);
  Field& AppendField(std::string_view name, bool canonical);
  // A new last field holding one value, from the spares when there are any.
  Field& AppendWithValue(std::string_view value);

  Fields fields_;
  Fields spare_;  // fields kept by Recycle, with the room of their strings
};

// Fields an answer carries with values that hold for a while (a page's
// type, a setting's field), their head lines made once: the HTTP/1.1 engine
// copies the lines into the head, any other writer sets them as fields.
// Given to a writer they replace its fields of the same names, as Set would.
// The names are canonical and none the engines frame themselves
// (Content-Length, Transfer-Encoding, Connection, Date).
class FixedFields {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
    std::string_view line;  // "Name: value\r\n", line breaks in the value made blanks
  };
  // Throws std::invalid_argument for a name the engines frame or one given twice.
  explicit FixedFields(std::vector<std::pair<FieldName, std::string>> fields);
  FixedFields(const FixedFields&) = delete;
  FixedFields& operator=(const FixedFields&) = delete;

  // In the header map's order of names.
  std::span<const Field> fields() const { return fields_; }
  size_t lines_size() const { return lines_.size(); }
  // The lines in three runs: those named before Content-Length, between it
  // and Date, and after Date (where a head writer puts the two it adds).
  const std::array<std::string_view, 3>& runs() const { return runs_; }
  void SetInto(Header& h) const;
  // Whether every name of `o` is one of these.
  bool Covers(const FixedFields& o) const;

 private:
  std::vector<std::pair<FieldName, std::string>> given_;
  std::string lines_;
  std::vector<Field> fields_;
  std::array<std::string_view, 3> runs_;
};

// A body stream. Read returns the number of bytes placed in buf; 0 means the
// end of the body. It blocks until data, the end or an error arrives.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Stops reading; later Reads return 0. Engines drain or reset as their protocol needs.
  virtual void Close() {}
};

// A body held in memory (tests, bodies already read, clones).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override { pos_ = data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct IncomingRequest {
  std::string method;              // "GET"
  std::string target;              // request-target as received: "/v2/x?limit=10" (or absolute form)
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  std::string host;                // Host header (HTTP/1) or :authority (HTTP/2, HTTP/3), port kept
  std::shared_ptr<Header> headers = std::make_shared<Header>();  // shared: changes are seen by every holder
  std::string remote_addr;           // "192.0.2.7:51234", "[2001:db8::1]:443"; "@" for a unix-socket peer
  std::string local_addr;            // the listener's address the request came in on
  bool tls = false;                  // arrived over TLS
  std::string tls_server_name;       // SNI, when TLS
  std::string alpn;                  // negotiated protocol ("h2", "http/1.1", "h3"), when TLS
  int64_t content_length = -1;       // -1 when not known in advance
  std::shared_ptr<BodyReader> body;  // null when the request has no body
  // The body for an AsyncHandler (http/async_handler.hpp), read on the
  // connection's loop; null when there is none or the handler is blocking.
  std::shared_ptr<AsyncBodyReader> async_body;
};

// A response body the engine pulls as the client takes it (flow-control
// window, socket), on the connection's I/O thread, after the handler has
// returned: so a Pull must not wait on anything slow (a local file read is
// fine, an upstream is not).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Total bytes when known in advance, -1 otherwise.
  virtual int64_t Size() const { return -1; }
  // The next bytes, at most `max` (> 0); empty at the end. The view stays
  // valid until the next Pull or the source's destruction.
  virtual Result<std::string_view> Pull(size_t max) = 0;
  // Bytes held in memory for this one response (counted against the
  // engines' cap on buffered response bytes); 0 for shared bytes and streams.
  virtual size_t OwnedBytes() const { return 0; }

  // The rest of the body as a stretch of an open regular file, so a plain
  // HTTP/1.1 connection can have the kernel send it (sendfile) instead of
  // pulling it through a buffer; none for any other source.
  struct FileRest {
    int fd = -1;
    int64_t offset = 0;
    int64_t length = 0;
  };
  virtual std::optional<FileRest> File() const { return std::nullopt; }
  // `n` bytes of File() went out without a Pull: the source moves past them.
  virtual void Sent(size_t n) { (void)n; }
};

using BodySourcePtr = std::shared_ptr<BodySource>;

// Immutable bytes shared by reference (the cached OpenAPI document): sent
// without a copy, kept alive by the source.
std::shared_ptr<BodySource> SharedBytesBody(std::shared_ptr<const std::string> bytes);
// Bytes that live as long as the process (embedded files).
std::shared_ptr<BodySource> StaticBytesBody(std::string_view bytes);
// A body owned by this response alone (moved in, not copied).
std::shared_ptr<BodySource> OwnedBytesBody(std::string bytes);
// A regular file, read a piece at a time as the client takes it. Its size is
// fixed when opened.
Result<std::shared_ptr<BodySource>> FileBody(const std::string& path);
// An open regular file of `size` bytes, taken over (closed with the source).
std::shared_ptr<BodySource> FileDescriptorBody(int fd, int64_t size);
// Bytes made on demand: `fill` places up to buf.size() bytes and returns how
// many; 0 ends the body. It runs on an I/O thread and must not block.
std::shared_ptr<BodySource> GeneratorBody(std::function<Result<size_t>(std::span<char>)> fill, int64_t size = -1);

// A connection taken over from the engine (protocol upgrades such as websocket).
class Connection {
 public:
  virtual ~Connection() = default;
  // 0 means the peer closed. Bytes the engine had already read come first.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send with the head; changes after WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes (WriteHeader(200) first when the head is not out yet).
  // Blocks for flow control; fails when the client has gone.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Hands the rest of the body to the engine and returns at once: the head
  // (when not out yet) and what was written before go first, then the engine
  // pulls `body` as the client takes it, after the handler has returned, so a
  // slow client holds no worker. With no Content-Length set and nothing
  // written yet, a source of known size gives the Content-Length. Writes after
  // this fail. The default copies the source through Write (test writers).
  virtual Status SendBody(std::shared_ptr<BodySource> body);
  // Pushes what the engine buffered to the client now.
  virtual Status Flush() = 0;
  virtual bool CanFlush() const { return true; }
  // Fields for the head, as if each were Set into header() now (which is
  // what this default does); an engine may keep them aside as their lines.
  virtual void SetFixedFields(const std::shared_ptr<const FixedFields>& fields) {
    if (fields) fields->SetInto(header());
  }
  // Takes the connection over (HTTP/1.1 only). After a successful hijack the
  // engine neither reads nor writes that connection again.
  virtual bool CanHijack() const { return false; }
  virtual Result<std::unique_ptr<Connection>> Hijack() { return Fail("connection does not support hijacking"); }
  // Ends the exchange without any answer once the handler returns: HTTP/2
  // resets the stream (REFUSED_STREAM), HTTP/1.1 closes the connection.
  // False when the head is already out (or the engine cannot refuse).
  virtual bool Refuse() { return false; }
  // Ends the exchange as failed once the handler returns, so the client can
  // tell a cut answer from a whole one: HTTP/1.1 closes the connection without
  // ending the body, HTTP/2 resets the stream. Later writes fail. False when
  // the engine cannot.
  virtual bool Abort() { return false; }
};

// Answers one request. When it returns, the engine completes the response:
// a head not yet sent goes out as 200, and the body is terminated. Engines
// set Content-Length themselves when the whole body is known at that point
// and the handler did not set one.
using Handler = std::function<void(ResponseWriter&, IncomingRequest&)>;

}  // namespace tolvu::http
