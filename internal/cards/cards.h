// Home cards: the small tiles of the home page.
//
// A card is declared once (Decl, in a module's manifest or in zevra-api's
// own catalogue) and produced again and again as a fresh value (Card, from a
// module's "/cards" route, from zevra-api's own builders, or from a paired
// machine). Both records have the JSON form the browser and the peers read;
// both are checked before use, because their producers are other programs.
// The figure formatting that every card builder shares is here too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace zevra::base::json {
class Fields;
}

namespace zevra::cards {

using base::errors::Error;

// One choice the user can set on a card.
struct Option {
  std::string Name;
  std::string Label;
  std::string Default;  // omitted when empty

  bool operator==(const Option&) const = default;
  void JsonFields(base::json::Fields& f);
};

// A card declaration.
struct Decl {
  std::string ID;
  std::string Type;  // "number", "gauge", "list", "chart" or "status"
  std::string Title;
  std::string Link;  // the web application's page the card opens
  bool Default = false;  // shown on the home page unless the user chose otherwise
  double Every = 0;      // refresh period in seconds
  bool Wide = false;
  std::string When;  // id of the module the card depends on
  std::string App;   // id of the app the card belongs to
  std::optional<cards::Option> Option;
  std::vector<std::string> Ranges;  // a chart's time ranges
  std::string History;              // the API endpoint of a chart's history
  std::string Perm;                 // the permission needed to see the card
  bool Private = false;             // never offered to paired machines

  // The first problem of the declaration, or nothing.
  Error Validate() const;

  bool operator==(const Decl&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Pill {
  std::string Text;
  bool Good = false;

  bool operator==(const Pill&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Figure {
  std::string Label;
  std::string Value;

  bool operator==(const Figure&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Number {
  std::optional<double> Value;  // null: no value
  int64_t Decimals = 0;
  std::string Unit;
  std::string Format;
  std::string Caption;
  std::optional<double> Bar;
  bool Hot = false;
  bool HighGood = false;
  std::vector<double> Spark;
  std::vector<Figure> Figures;

  bool operator==(const Number&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Key {
  std::string Swatch;
  std::string Label;
  std::string Value;

  bool operator==(const Key&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Ring {
  double Pct = 0;
  std::string Center;
  std::string Label;
  std::vector<Key> Keys;

  bool operator==(const Ring&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Bar {
  std::string Label;
  double Pct = 0;
  std::string Text;
  bool Hot = false;

  bool operator==(const Bar&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Gauge {
  std::optional<cards::Ring> Ring;
  std::vector<Bar> Bars;
  std::vector<Figure> Figures;

  bool operator==(const Gauge&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Col {
  std::string Text;
  std::string Class;
  bool Idle = false;

  bool operator==(const Col&) const = default;
  void JsonFields(base::json::Fields& f);
};

// A button on a list row: posts args to a path of the card's module.
struct Action {
  std::string Label;
  std::string Post;
  std::map<std::string, std::string> Args;
  std::string Perm;

  bool operator==(const Action&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Row {
  std::string Name;
  std::string Hint;
  std::string Detail;
  std::string When;
  std::vector<Col> Cols;
  std::string Level;
  std::string Key;
  std::vector<Action> Actions;
  std::string Link;

  bool operator==(const Row&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct List {
  std::vector<std::string> Columns;
  std::vector<Row> Rows;  // always written
  std::string Empty;      // shown when there are no rows
  std::vector<std::string> Figures;
  std::vector<Row> More;

  bool operator==(const List&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Chart {
  std::string Unit;
  std::vector<std::string> Series;
  double At = 0;
  std::map<std::string, std::vector<double>> Values;
  std::string Default;
  std::vector<std::string> Choices;

  bool operator==(const Chart&) const = default;
  void JsonFields(base::json::Fields& f);
};

struct Status {
  std::string Text;
  std::string Detail;

  bool operator==(const Status&) const = default;
  void JsonFields(base::json::Fields& f);
};

// A card's value: exactly one shape, the one its type names.
struct Card {
  std::string Type;
  std::string Level;  // "good", "warn", "bad" or "off"
  std::string Msg;
  std::string Note;
  std::optional<cards::Pill> Pill;
  std::map<std::string, double> Facts;  // machine-readable figures by name
  std::optional<cards::Number> Number;
  std::optional<cards::Gauge> Gauge;
  std::optional<cards::List> List;
  std::optional<cards::Chart> Chart;
  std::optional<cards::Status> Status;

  // The first problem of the value, or nothing.
  Error Validate() const;

  bool operator==(const Card&) const = default;
  void JsonFields(base::json::Fields& f);
};

// The answer of a module's "/cards" route.
struct Reply {
  std::map<std::string, Card> Cards;

  void JsonFields(base::json::Fields& f);
};

// The check of one action; Card's Validate applies it to every row's actions.
Error validate(const Action& a);

// An amount of bytes in steps of 1024: "512B", "1.5K", "10K", "5120T".
std::string Bytes(double n);
// Bytes per second as bits per second in steps of 1000: "80b/s", "1.2Kb/s".
std::string Rate(double n);
// Thousands separated by commas: "1,234,567", "-1,234".
std::string Count(int64_t n);
// A per-cent figure with one decimal: "12.3%", "100.0%".
std::string Pct(double v);
// The rounding Bytes and Rate share: after at least one division, amounts
// below 10 keep one decimal; everything else is a whole number.
std::string shown(double x, int step);

}  // namespace zevra::cards
