// Preservable objects for tests and fuzz targets: one published property of
// every kind, including a nested object and a string list.
#pragma once

#include <cstdint>
#include <string>

#include "zrbase/ZRData.h"

// A nested object for TSampleAllKinds::Inner, with one integer and one string property.
class TSampleInner : public TZRPreservableObject {
 public:
  int32_t Number = 0;
  std::string Note;

 protected:
  // The base class's properties are added before these two, and both are bound directly as fields.
  void DefineProperties(TZRPropertyList& list) override {
    TZRPreservableObject::DefineProperties(list);
    list.Add("Number", &TSampleInner::Number);
    list.Add("Note", &TSampleInner::Note);
  }
};

// Covers each property kind once under its own name, in the order the Add calls run.
class TSampleAllKinds : public TZRPreservableObject {
 public:
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  float Single = 0;
  double Double = 0;
  TZRCurrency Money;
  bool Flag = false;
  char Letter = 0;
  char16_t WideLetter = 0;
  std::u16string WideText;
  // Inner is a whole preservable object held by value and registered as a nested property.
  TSampleInner Inner;
  // Lines is registered as a string list property.
  TStringList Lines;

  // Text goes through accessors, the others are bound as fields.
  const std::string& GetText() const { return text_; }
  void SetText(const std::string& v) { text_ = v; }

 protected:
  void DefineProperties(TZRPropertyList& list) override {
    TZRPreservableObject::DefineProperties(list);
    using C = TSampleAllKinds;
    list.Add("U8", &C::U8);
    list.Add("U16", &C::U16);
    list.Add("U32", &C::U32);
    list.Add("I8", &C::I8);
    list.Add("I16", &C::I16);
    list.Add("I32", &C::I32);
    list.Add("I64", &C::I64);
    list.Add("Single", &C::Single);
    list.Add("Double", &C::Double);
    list.Add("Money", &C::Money);
    list.Add("Flag", &C::Flag);
    list.Add("Letter", &C::Letter);
    list.Add("WideLetter", &C::WideLetter);
    list.Add("Text", &C::GetText, &C::SetText);
    list.Add("WideText", &C::WideText);
    list.Add("Inner", &C::Inner);
    list.Add("Lines", &C::Lines);
  }

 private:
  // The storage behind the Text property, reached only through GetText and SetText.
  std::string text_;
};
