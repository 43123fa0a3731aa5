/*
 * Tests the saved form of a message list. The form is a four-byte marker, a 16-bit version 1, a
 * 32-bit item count and one more byte, then the items. A list can hold item objects and raw item
 * data in either item form. Loading replaces whatever the list held, and it keeps the items read
 * before a failure.
 */
#include "protocol/uMsgList.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/MsgTestUtil.h"
#include "zrbase/ZRStream.h"

namespace {

TMsgItem Item(int serial, const char* content) {
  TMsgItem it;
  it.Serial = static_cast<uint16_t>(serial);
  // Each value depends on the serial, so items compare unequal. For serial 2 the tel is "1390000"
  // + "1002" = "13900001002", which the round trip checks.
  it.PubTime = 0x5A000000u + static_cast<uint32_t>(serial);
  it.Category = mcVehicle;
  it.SetContent(Gbk(content));
  it.SetTel("1390000" + std::to_string(1000 + serial));
  it.SetPublisher(Gbk("李"));
  return it;
}

std::string LoadError(const std::string& data) {
  TMsgList l;
  try {
    l.LoadFromString(data);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace

TEST(MsgList, EmptyListForm) {
  TMsgList l;
  const std::string data = l.SaveToString();
  EXPECT_EQ(Hex(data), "5A524D4C" "0100" "00000000" "00");
  TMsgList back;
  // The null entry added here must be dropped by the load, which leaves zero items.
  back.Add(nullptr);
  back.LoadFromString(data);
  EXPECT_EQ(back.Count(), 0);
}

TEST(MsgList, MixedEntriesRoundTrip) {
  TMsgItem a = Item(1, "杭州有货");
  TMsgItem b = Item(2, "求车 9.6米");
  TMsgItem c = Item(3, "车在上海");
  TMsgList l;
  l.Add(&a);
  l.AddData(b.SaveCompactToString());  // as a server sends it
  l.AddData(c.SaveToString());         // already in the full form
  EXPECT_EQ(l.Items(0), &a);
  // An entry added as data has no object until the list is read back.
  EXPECT_EQ(l.Items(1), nullptr);
  const std::string data = l.SaveToString();
  EXPECT_EQ(Hex(data.substr(0, 11)), "5A524D4C" "0100" "03000000" "00");

  TMsgList back;
  back.LoadFromString(data);
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(*back.Items(0), a);
  EXPECT_EQ(back.Items(1)->GetContent(), Gbk("求车 9.6米"));
  EXPECT_EQ(back.Items(1)->GetTel(), "13900001002");
  EXPECT_EQ(back.Items(1)->GetKey(), b.GetKey());
  EXPECT_EQ(*back.Items(2), c);
  // Loaded lists write the full form only.
  TMsgList again;
  again.LoadFromString(back.SaveToString());
  EXPECT_EQ(again.SaveToString(), back.SaveToString());
}

TEST(MsgList, IndexAndHeadErrors) {
  TMsgList l;
  TMsgItem a;
  l.Add(&a);
  for (int i : {-1, 1}) {
    try {
      l.Items(i);
      ADD_FAILURE() << i;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Gbk("下标超界"));
    }
  }
  l.Clear();
  EXPECT_EQ(l.Count(), 0);

  // Each input is eleven bytes: first a wrong marker, then the valid marker with version 2. Three
  // bytes cannot hold the marker, and eight bytes end inside the count.
  EXPECT_EQ(LoadError(std::string("ZRMX\x01\x00\x00\x00\x00\x00\x00", 11)), Gbk("无效的信息列表标记"));
  EXPECT_EQ(LoadError(std::string("ZRML\x02\x00\x00\x00\x00\x00\x00", 11)), Gbk("不支持的信息列表版本"));
  EXPECT_EQ(LoadError("ZRM"), EReadError().Message());
  EXPECT_EQ(LoadError(std::string("ZRML\x01\x00\x00\x00", 8)), EReadError().Message());
}

TEST(MsgList, ForgedCountFailsAtTheEndOfTheBytes) {
  TMsgItem a = Item(1, "one");
  TMsgList l;
  l.Add(&a);
  std::string data = l.SaveToString();
  // Bytes 6 to 9 hold the count, after the 4-byte marker and the 2-byte version.
  data[6] = '\xFF';  // count 0x7FFFFFFF... with one item behind it
  data[7] = '\xFF';
  data[8] = '\xFF';
  data[9] = '\x7F';
  TMsgList back;
  EXPECT_THROW(back.LoadFromString(data), EReadError);
  ASSERT_EQ(back.Count(), 1);  // what was read so far
  EXPECT_EQ(*back.Items(0), a);
  // A negative count reads no items.
  data[9] = '\xFF';
  back.LoadFromString(data);
  EXPECT_EQ(back.Count(), 0);
}
