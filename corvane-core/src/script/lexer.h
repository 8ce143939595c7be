#pragma once
// Turns script source text into tokens with their positions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/value.h"

namespace corvane::script {

enum class Tok : uint8_t {
  Eof,
  Int,
  Float,
  Char,
  String,
  Interp,  // back-tick string, with its literal and `${...}` parts
  Ident,
  // keywords
  Let,
  Const,
  Fn,
  If,
  Else,
  Switch,
  While,
  Loop,
  Do,
  Until,
  For,
  In,
  Break,
  Continue,
  Return,
  Throw,
  Try,
  Catch,
  Import,
  Export,
  As,
  Private,
  True,
  False,
  This,
  Global,
  // punctuation
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  MapStart,  // #{
  Comma,
  Semi,
  Colon,
  DoubleColon,
  Dot,
  QDot,      // ?.
  QBracket,  // ?[
  DotDot,
  DotDotEq,
  Arrow,  // =>
  Pipe,
  PipePipe,
  Amp,
  AmpAmp,
  Caret,
  Plus,
  Minus,
  Star,
  StarStar,
  Slash,
  Percent,
  Shl,
  Shr,
  Bang,
  Assign,
  EqEq,
  NotEq,
  Lt,
  Le,
  Gt,
  Ge,
  QQ,  // ??
  PlusAssign,
  MinusAssign,
  StarAssign,
  SlashAssign,
  PercentAssign,
  StarStarAssign,
  ShlAssign,
  ShrAssign,
  AmpAssign,
  PipeAssign,
  CaretAssign,
};

// One piece of a back-tick string: literal text, or the source of an embedded expression.
struct InterpPart {
  bool is_expr = false;
  std::string text;
  Position pos;
};

struct Token {
  Tok kind = Tok::Eof;
  Position pos;
  std::string text;  // identifier name, string contents, or the token's spelling
  int64_t int_value = 0;
  double float_value = 0;
  char32_t char_value = 0;
  std::vector<InterpPart> parts;
};

struct ParseError {
  std::string message;
  Position pos;
  std::string display() const { return message + format_position(pos); }
};

// Thrown inside the lexer and parser; the parser's entry point turns it into a value.
struct ParseFailure {
  ParseError error;
};

// Tokenizes `source`, whose first character sits at `start`. Throws ParseFailure.
std::vector<Token> tokenize(std::string_view source, Position start = {1, 1});

std::string_view token_spelling(Tok kind);

}  // namespace corvane::script
