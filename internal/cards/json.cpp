// The JSON form of the card records, as the browser, the modules and the
// paired machines write and read it.
#include "internal/base/json/json.h"
#include "internal/cards/cards.h"

namespace zevra::cards {

using base::json::Fields;
using base::json::kOmitEmpty;

// The strings are the names other programs see, so a C++ member can be renamed alone, while a
// changed string breaks the exchange with them.
void Option::JsonFields(Fields& f) {
  f("name", Name);
  f("label", Label);
  f("default", Default, kOmitEmpty);
}

void Decl::JsonFields(Fields& f) {
  f("id", ID);
  f("type", Type);
  f("title", Title);
  f("link", Link, kOmitEmpty);
  f("default", Default, kOmitEmpty);
  f("every", Every);
  f("wide", Wide, kOmitEmpty);
  f("when", When, kOmitEmpty);
  f("app", App, kOmitEmpty);
  // Within this method Option names the data member, which hides the record type of the same name.
  f("option", Option, kOmitEmpty);
  f("ranges", Ranges, kOmitEmpty);
  f("history", History, kOmitEmpty);
  f("perm", Perm);
  f("private", Private, kOmitEmpty);
}

void Pill::JsonFields(Fields& f) {
  f("text", Text);
  f("good", Good, kOmitEmpty);
}

void Figure::JsonFields(Fields& f) {
  f("label", Label);
  f("value", Value);
}

void Number::JsonFields(Fields& f) {
  // Passed without kOmitEmpty, so that a value of zero is not dropped as if it had never been set.
  f("value", Value);
  f("decimals", Decimals, kOmitEmpty);
  f("unit", Unit, kOmitEmpty);
  f("format", Format, kOmitEmpty);
  f("caption", Caption, kOmitEmpty);
  f("bar", Bar, kOmitEmpty);
  f("hot", Hot, kOmitEmpty);
  // The JSON name takes an underscore where the member has a capital, and both sides must spell it
  // this way.
  f("high_good", HighGood, kOmitEmpty);
  f("spark", Spark, kOmitEmpty);
  f("figures", Figures, kOmitEmpty);
}

void Key::JsonFields(Fields& f) {
  f("swatch", Swatch);
  f("label", Label);
  f("value", Value);
}

void Ring::JsonFields(Fields& f) {
  f("pct", Pct);
  f("center", Center);
  f("label", Label);
  f("keys", Keys, kOmitEmpty);
}

void Bar::JsonFields(Fields& f) {
  f("label", Label);
  f("pct", Pct);
  f("text", Text);
  f("hot", Hot, kOmitEmpty);
}

void Gauge::JsonFields(Fields& f) {
  f("ring", Ring, kOmitEmpty);
  f("bars", Bars, kOmitEmpty);
  f("figures", Figures, kOmitEmpty);
}

void Col::JsonFields(Fields& f) {
  f("text", Text);
  f("class", Class, kOmitEmpty);
  f("idle", Idle, kOmitEmpty);
}

void Action::JsonFields(Fields& f) {
  f("label", Label);
  f("post", Post);
  f("args", Args, kOmitEmpty);
  f("perm", Perm);
}

void Row::JsonFields(Fields& f) {
  f("name", Name);
  f("hint", Hint, kOmitEmpty);
  f("detail", Detail, kOmitEmpty);
  f("when", When, kOmitEmpty);
  f("cols", Cols, kOmitEmpty);
  f("level", Level, kOmitEmpty);
  f("key", Key, kOmitEmpty);
  f("actions", Actions, kOmitEmpty);
  f("link", Link, kOmitEmpty);
}

void List::JsonFields(Fields& f) {
  f("columns", Columns, kOmitEmpty);
  // Unlike columns, rows carries no kOmitEmpty, so a list without rows is not treated as a list
  // that lacks the field.
  f("rows", Rows);
  f("empty", Empty, kOmitEmpty);
  f("figures", Figures, kOmitEmpty);
  f("more", More, kOmitEmpty);
}

void Chart::JsonFields(Fields& f) {
  f("unit", Unit);
  f("series", Series);
  f("at", At);
  f("values", Values);
  f("default", Default, kOmitEmpty);
  f("choices", Choices, kOmitEmpty);
}

void Status::JsonFields(Fields& f) {
  f("text", Text);
  f("detail", Detail, kOmitEmpty);
}

// Type and level are handed over unconditionally; each other part carries kOmitEmpty, so a card
// takes up no space in the JSON for the parts it does not use.
void Card::JsonFields(Fields& f) {
  f("type", Type);
  f("level", Level);
  f("msg", Msg, kOmitEmpty);
  f("note", Note, kOmitEmpty);
  // Pill, Number, Gauge, List, Chart and Status are data members here, hiding the record types of
  // the same names.
  f("pill", Pill, kOmitEmpty);
  f("facts", Facts, kOmitEmpty);
  f("number", Number, kOmitEmpty);
  f("gauge", Gauge, kOmitEmpty);
  f("list", List, kOmitEmpty);
  f("chart", Chart, kOmitEmpty);
  f("status", Status, kOmitEmpty);
}

void Reply::JsonFields(Fields& f) { f("cards", Cards); }

}  // namespace zevra::cards
