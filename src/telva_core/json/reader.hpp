// Event-driven JSON reader. It knows nothing of the value model: it checks the grammar, decodes
// strings and classifies numbers, and reports each item to a handler, which builds whatever it
// likes (value_bridge.hpp has the builder of values).
//
// A handler provides:
//   void on_null();  void on_bool(bool);
//   void on_u64(std::uint64_t);  // integer without fraction or exponent, 0 .. 2^64-1
//   void on_i64(std::int64_t);   // integer without fraction or exponent, -2^63 .. -1
//   void on_f64(double);         // every other number, "-0" included; always finite
//   void on_string(std::string_view);  // valid UTF-8, escapes decoded
//   void on_key(std::string_view);     // an object member name, as on_string
//   void on_array_begin();  void on_array_end(std::size_t item_count);
//   void on_object_begin(); void on_object_end(std::size_t member_count);
// The views handed over are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telva_base/cancellation.hpp"
#include "telva_base/result.hpp"

namespace telva_core::json {

enum class ParseErrorCode : std::uint8_t {
  kNone,
  kUnexpectedEnd,
  kExpectedValue,
  kInvalidLiteral,
  kInvalidNumber,
  kNumberOutOfRange,
  kControlCharacterInString,
  kInvalidEscape,
  kInvalidUnicodeEscape,
  kLoneSurrogate,
  kInvalidUtf8,
  kExpectedColon,
  kExpectedCommaOrBracket,
  kExpectedCommaOrBrace,
  kKeyMustBeString,
  kTrailingComma,
  kRecursionLimitExceeded,
  kTrailingCharacters,
  // Not a problem of the text: the reader's check said stop (see parse).
  kStopped,
};

// Fixed description of a problem, without its position.
std::string_view describe(ParseErrorCode code) noexcept;

struct ParseError {
  ParseErrorCode code;
  std::size_t offset;  // byte offset of the offending character (the text's length at its end)
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, counted in characters

  // "<description> at line <line> column <column>".
  std::string message() const;
};

// Builds the error for a problem at a byte offset of text, with its line and column.
ParseError locate_error(std::string_view text, ParseErrorCode code, std::size_t offset);

// Opening the nesting_limit-th level of arrays and objects is refused, so the default accepts
// 127 nested levels.
inline constexpr std::size_t kDefaultNestingLimit = 128;

namespace detail {

// Lexing steps shared by every handler type, kept out of line.
struct Scanned {
  ParseErrorCode code = ParseErrorCode::kNone;
  const char* next = nullptr;  // first byte after the token, or the offending byte
};

// Reads the string whose opening quote is at begin[-1]. On success `out` views either the
// source text (no escapes) or `scratch`.
Scanned scan_string(const char* begin, const char* end, std::string& scratch,
                    std::string_view& out) noexcept;

struct NumberToken {
  enum class Kind : std::uint8_t { kU64, kI64, kF64 } kind;
  std::uint64_t u64;
  std::int64_t i64;
  double f64;
};

// Reads the number starting at begin ('-' or a digit).
Scanned scan_number(const char* begin, const char* end, NumberToken& out) noexcept;

inline bool is_space(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline const char* skip_space(const char* p, const char* end) noexcept {
  while (p < end && is_space(*p)) ++p;
  return p;
}

template <class Handler>
class Parser {
 public:
  Parser(std::string_view text, Handler& handler, std::size_t nesting_limit,
         telva_base::CancellationCheck* check)
      : begin_(text.data()),
        end_(text.data() + text.size()),
        handler_(handler),
        limit_(nesting_limit),
        check_(check) {}

  // Returns kNone or the problem with its position in error_at_.
  ParseErrorCode run() {
    const char* p = begin_;
    // One entry per open container: whether it is an object, and how many items it holds so far.
    struct Frame {
      bool object;
      std::size_t count;
    };
    std::vector<Frame> frames;
    frames.reserve(limit_ < 64 ? limit_ : 64);
    std::string_view text;
    NumberToken number;

  value:
    p = skip_space(p, end_);
    if (p == end_) return error(ParseErrorCode::kUnexpectedEnd, p);
    switch (*p) {
      case '{':
        if (frames.size() + 1 >= limit_) return error(ParseErrorCode::kRecursionLimitExceeded, p);
        handler_.on_object_begin();
        p = skip_space(p + 1, end_);
        if (p < end_ && *p == '}') {
          ++p;
          handler_.on_object_end(0);
          goto after_value;
        }
        frames.push_back(Frame{true, 0});
        goto member;
      case '[':
        if (frames.size() + 1 >= limit_) return error(ParseErrorCode::kRecursionLimitExceeded, p);
        handler_.on_array_begin();
        p = skip_space(p + 1, end_);
        if (p < end_ && *p == ']') {
          ++p;
          handler_.on_array_end(0);
          goto after_value;
        }
        frames.push_back(Frame{false, 0});
        goto value;
      case '"': {
        const Scanned s = scan_string(p + 1, end_, scratch_, text);
        if (s.code != ParseErrorCode::kNone) return error(s.code, s.next);
        handler_.on_string(text);
        p = s.next;
        goto after_value;
      }
      case 't':
        if (!literal(p, "true", 4)) return error(literal_error_, p);
        handler_.on_bool(true);
        goto after_value;
      case 'f':
        if (!literal(p, "false", 5)) return error(literal_error_, p);
        handler_.on_bool(false);
        goto after_value;
      case 'n':
        if (!literal(p, "null", 4)) return error(literal_error_, p);
        handler_.on_null();
        goto after_value;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        const Scanned s = scan_number(p, end_, number);
        if (s.code != ParseErrorCode::kNone) return error(s.code, s.next);
        switch (number.kind) {
          case NumberToken::Kind::kU64:
            handler_.on_u64(number.u64);
            break;
          case NumberToken::Kind::kI64:
            handler_.on_i64(number.i64);
            break;
          case NumberToken::Kind::kF64:
            handler_.on_f64(number.f64);
            break;
        }
        p = s.next;
        goto after_value;
      }
      default:
        return error(ParseErrorCode::kExpectedValue, p);
    }

  member:
    // At the first byte of a member name (white space already skipped).
    if (p == end_) return error(ParseErrorCode::kUnexpectedEnd, p);
    if (*p != '"') {
      return error(*p == '}' ? ParseErrorCode::kTrailingComma : ParseErrorCode::kKeyMustBeString,
                   p);
    }
    {
      const Scanned s = scan_string(p + 1, end_, scratch_, text);
      if (s.code != ParseErrorCode::kNone) return error(s.code, s.next);
      handler_.on_key(text);
      p = skip_space(s.next, end_);
    }
    if (p == end_) return error(ParseErrorCode::kUnexpectedEnd, p);
    if (*p != ':') return error(ParseErrorCode::kExpectedColon, p);
    ++p;
    goto value;

  after_value:
    if (check_ != nullptr && check_->step()) return error(ParseErrorCode::kStopped, p);
    if (frames.empty()) {
      p = skip_space(p, end_);
      if (p != end_) return error(ParseErrorCode::kTrailingCharacters, p);
      return ParseErrorCode::kNone;
    }
    p = skip_space(p, end_);
    if (p == end_) return error(ParseErrorCode::kUnexpectedEnd, p);
    {
      Frame& frame = frames.back();
      ++frame.count;
      if (*p == ',') {
        p = skip_space(p + 1, end_);
        if (frame.object) goto member;
        if (p < end_ && *p == ']') return error(ParseErrorCode::kTrailingComma, p);
        goto value;
      }
      if (frame.object) {
        if (*p != '}') return error(ParseErrorCode::kExpectedCommaOrBrace, p);
        const std::size_t count = frame.count;
        frames.pop_back();
        ++p;
        handler_.on_object_end(count);
      } else {
        if (*p != ']') return error(ParseErrorCode::kExpectedCommaOrBracket, p);
        const std::size_t count = frame.count;
        frames.pop_back();
        ++p;
        handler_.on_array_end(count);
      }
      goto after_value;
    }
  }

  std::size_t error_offset() const noexcept { return error_at_; }

 private:
  ParseErrorCode error(ParseErrorCode code, const char* at) noexcept {
    error_at_ = static_cast<std::size_t>(at - begin_);
    return code;
  }

  // Matches a literal at p, advancing p; on a mismatch p is left at the offending byte.
  bool literal(const char*& p, const char* word, int length) noexcept {
    for (int i = 0; i < length; ++i, ++p) {
      if (p == end_) {
        literal_error_ = ParseErrorCode::kUnexpectedEnd;
        return false;
      }
      if (*p != word[i]) {
        literal_error_ = ParseErrorCode::kInvalidLiteral;
        return false;
      }
    }
    return true;
  }

  const char* begin_;
  const char* end_;
  Handler& handler_;
  std::size_t limit_;
  telva_base::CancellationCheck* check_;
  std::string scratch_;
  std::size_t error_at_ = 0;
  ParseErrorCode literal_error_ = ParseErrorCode::kNone;
};

}  // namespace detail

// Reads exactly one JSON value, optionally surrounded by white space (space, tab, line feed and
// carriage return only), and reports it to the handler; anything else after the value is an
// error. After a failure the handler may have seen a prefix of the document. With a `check` each
// value read counts a step of it, and once it says stop the reading fails with kStopped.
template <class Handler>
telva_base::Status<ParseError> parse(std::string_view text, Handler& handler,
                                     std::size_t nesting_limit = kDefaultNestingLimit,
                                     telva_base::CancellationCheck* check = nullptr) {
  detail::Parser<Handler> parser(text, handler, nesting_limit, check);
  const ParseErrorCode code = parser.run();
  if (code == ParseErrorCode::kNone) return telva_base::Status<ParseError>::Ok();
  // A stop is no problem of the text and is never shown: counting the lines up to where it came
  // would read the whole text again while the user waits.
  if (code == ParseErrorCode::kStopped) {
    return telva_base::fail(ParseError{code, parser.error_offset(), 0, 0});
  }
  return telva_base::fail(locate_error(text, code, parser.error_offset()));
}

}  // namespace telva_core::json
