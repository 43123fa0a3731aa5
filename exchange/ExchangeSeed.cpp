/*
 * Supplies the exchange's demo data: a weighted city table sorted by code, province names, the
 * compose windows' pick lists, the demo accounts, and a generator of offers. Offers come from a
 * seeded splitmix64 sequence, so one seed gives the same offers on every platform as long as the
 * order of draws stays the same. ExchangeDemoOffers picks publishers among accounts that may
 * publish, draws board, departure and destination cities by weight, spreads times over the 48
 * hours before NowMs, and composes each text in UTF-8 before converting it to GBK. A city's
 * province is its region divided by 100.
 */
#include "exchange/ExchangeSeed.h"

#include <algorithm>

#include "protocol/uMsgItem.h"
#include "zrbase/ZRSysUtils.h"

namespace {

// A sample of the client's city table: every provincial capital and the
// larger cities of each province, with weights that give the big freight
// hubs the busy boards.
constexpr TExchangeCity kCities[] = {
    {40001, 1301, 311, 8, "石家庄"},
    {40002, 1306, 312, 4, "保定"},
    {40005, 1302, 315, 5, "唐山"},
    {40006, 1310, 316, 4, "廊坊"},
    {40007, 1309, 317, 1, "沧州"},
    {40009, 1305, 319, 1, "邢台"},
    {40010, 1304, 310, 1, "邯郸"},
    {40011, 1303, 335, 1, "秦皇岛"},
    {40012, 1401, 351, 6, "太原"},
    {40013, 1402, 352, 1, "大同"},
    {40015, 1505, 475, 1, "通辽"},
    {40016, 1404, 355, 1, "长治"},
    {40017, 1405, 356, 1, "晋城"},
    {40020, 1408, 359, 1, "运城"},
    {40022, 1501, 471, 5, "呼和浩特"},
    {40023, 1503, 473, 1, "乌海"},
    {40025, 1504, 476, 1, "赤峰"},
    {40026, 1502, 472, 1, "包头"},
    {40027, 2101, 24, 10, "沈阳"},
    {40028, 2102, 411, 6, "大连"},
    {40029, 2103, 412, 1, "鞍山"},
    {40033, 2107, 416, 1, "锦州"},
    {40034, 2108, 417, 1, "营口"},
    {40040, 2201, 431, 6, "长春"},
    {40043, 2203, 434, 1, "四平"},
    {40049, 2301, 451, 8, "哈尔滨"},
    {40050, 2302, 452, 1, "齐齐哈尔"},
    {40051, 2310, 453, 1, "牡丹江"},
    {40058, 2306, 459, 1, "大庆"},
    {40059, 3201, 25, 10, "南京"},
    {40060, 3211, 511, 1, "镇江"},
    {40061, 3205, 512, 8, "苏州"},
    {40062, 3206, 513, 1, "南通"},
    {40063, 3210, 514, 1, "扬州"},
    {40064, 3209, 515, 1, "盐城"},
    {40065, 3203, 516, 4, "徐州"},
    {40066, 3208, 517, 1, "淮安"},
    {40067, 3207, 518, 1, "连云港"},
    {40068, 3204, 519, 1, "常州"},
    {40069, 3202, 510, 5, "无锡"},
    {40072, 3212, 523, 1, "泰州"},
    {40073, 3301, 571, 10, "杭州"},
    {40074, 3305, 572, 1, "湖州"},
    {40075, 3304, 573, 1, "嘉兴"},
    {40076, 3302, 574, 6, "宁波"},
    {40077, 3306, 575, 1, "绍兴"},
    {40078, 3303, 577, 4, "温州"},
    {40080, 3307, 579, 1, "金华"},
    {40082, 3310, 576, 1, "台州"},
    {40085, 3401, 551, 8, "合肥"},
    {40086, 3402, 553, 1, "芜湖"},
    {40087, 3403, 552, 1, "蚌埠"},
    {40088, 3411, 550, 1, "滁州"},
    {40089, 3408, 556, 1, "安庆"},
    {40095, 3405, 555, 1, "马鞍山"},
    {40101, 3412, 558, 1, "阜阳"},
    {40105, 3501, 591, 6, "福州"},
    {40106, 3502, 592, 5, "厦门"},
    {40108, 3503, 594, 1, "莆田"},
    {40109, 3505, 595, 1, "泉州"},
    {40110, 3506, 596, 1, "漳州"},
    {40111, 3508, 597, 1, "龙岩"},
    {40114, 3601, 791, 6, "南昌"},
    {40115, 3604, 792, 1, "九江"},
    {40116, 3611, 793, 1, "上饶"},
    {40118, 3609, 795, 1, "宜春"},
    {40120, 3607, 797, 1, "赣州"},
    {40125, 3701, 531, 10, "济南"},
    {40126, 3702, 532, 8, "青岛"},
    {40127, 3703, 533, 1, "淄博"},
    {40128, 3714, 534, 1, "德州"},
    {40129, 3706, 535, 1, "烟台"},
    {40130, 3707, 536, 4, "潍坊"},
    {40131, 3708, 537, 1, "济宁"},
    {40132, 3709, 538, 1, "泰安"},
    {40133, 3713, 539, 8, "临沂"},
    {40134, 3717, 530, 1, "菏泽"},
    {40135, 3715, 635, 1, "聊城"},
    {40136, 3710, 631, 1, "威海"},
    {40138, 3711, 633, 1, "日照"},
    {40140, 3716, 543, 1, "滨州"},
    {40141, 4101, 371, 12, "郑州"},
    {40142, 4115, 376, 1, "信阳"},
    {40143, 4105, 372, 1, "安阳"},
    {40144, 4107, 373, 1, "新乡"},
    {40145, 4110, 374, 1, "许昌"},
    {40146, 4104, 375, 1, "平顶山"},
    {40147, 4113, 377, 1, "南阳"},
    {40148, 4102, 378, 1, "开封"},
    {40149, 4103, 379, 4, "洛阳"},
    {40150, 4114, 370, 1, "商丘"},
    {40151, 4108, 391, 1, "焦作"},
    {40155, 4116, 394, 1, "周口"},
    {40157, 4117, 396, 1, "驻马店"},
    {40158, 4201, 27, 12, "武汉"},
    {40159, 4209, 712, 1, "孝感"},
    {40163, 4210, 716, 1, "荆州"},
    {40165, 4205, 717, 1, "宜昌"},
    {40167, 4203, 719, 1, "十堰"},
    {40168, 4206, 710, 1, "襄樊"},
    {40172, 4211, 713, 1, "黄冈"},
    {40176, 4301, 731, 10, "长沙"},
    {40178, 4302, 733, 1, "株洲"},
    {40179, 4304, 734, 1, "衡阳"},
    {40180, 4310, 735, 1, "郴州"},
    {40181, 4307, 736, 1, "常德"},
    {40184, 4305, 739, 1, "邵阳"},
    {40187, 4306, 730, 1, "岳阳"},
    {40192, 4401, 20, 20, "广州"},
    {40193, 4402, 751, 1, "韶关"},
    {40194, 4413, 752, 1, "惠州"},
    {40196, 4405, 754, 1, "汕头"},
    {40197, 4403, 755, 16, "深圳"},
    {40198, 4404, 756, 1, "珠海"},
    {40199, 4406, 757, 8, "佛山"},
    {40200, 4412, 758, 1, "肇庆"},
    {40201, 4408, 759, 1, "湛江"},
    {40202, 4407, 750, 1, "江门"},
    {40203, 4419, 769, 8, "东莞"},
    {40205, 4420, 760, 1, "中山"},
    {40207, 4418, 763, 1, "清远"},
    {40209, 4409, 668, 1, "茂名"},
    {40211, 4452, 663, 1, "揭阳"},
    {40215, 4501, 771, 6, "南宁"},
    {40216, 4502, 772, 1, "柳州"},
    {40217, 4503, 773, 1, "桂林"},
    {40218, 4504, 774, 1, "梧州"},
    {40219, 4509, 775, 1, "玉林"},
    {40220, 4505, 779, 1, "北海"},
    {40229, 4507, 777, 1, "钦州"},
    {40230, 4601, 898, 3, "海口"},
    {40231, 4602, 898, 1, "三亚"},
    {40232, 5101, 28, 12, "成都"},
    {40233, 5104, 812, 1, "攀枝花"},
    {40235, 5107, 816, 1, "绵阳"},
    {40236, 5113, 817, 1, "南充"},
    {40238, 5115, 831, 1, "宜宾"},
    {40239, 5111, 833, 1, "乐山"},
    {40242, 5105, 830, 1, "泸州"},
    {40246, 5117, 818, 1, "达州"},
    {40248, 5106, 838, 1, "德阳"},
    {40252, 5201, 851, 5, "贵阳"},
    {40253, 5203, 852, 1, "遵义"},
    {40254, 5204, 853, 1, "安顺"},
    {40265, 5301, 871, 6, "昆明"},
    {40266, 5303, 874, 1, "曲靖"},
    {40272, 5329, 872, 1, "大理市"},
    {40279, 5401, 891, 3, "拉萨"},
    {40286, 6101, 29, 10, "西安"},
    {40287, 6106, 911, 1, "延安"},
    {40288, 6108, 912, 1, "榆林"},
    {40290, 6105, 913, 1, "渭南"},
    {40291, 6103, 917, 1, "宝鸡"},
    {40292, 6104, 910, 1, "咸阳"},
    {40293, 6107, 916, 1, "汉中"},
    {40296, 6201, 931, 5, "兰州"},
    {40299, 6204, 943, 1, "白银"},
    {40300, 6205, 938, 1, "天水"},
    {40303, 6401, 951, 3, "银川"},
    {40304, 6402, 952, 1, "石嘴山"},
    {40305, 6403, 953, 1, "吴忠"},
    {40307, 6301, 971, 3, "西宁"},
    {40315, 6501, 991, 5, "乌鲁木齐"},
    {40318, 6502, 990, 1, "克拉玛依"},
    {40322, 6528, 996, 1, "库尔勒"},
    {40328, 6531, 998, 1, "喀什"},
    {40332, 3101, 21, 20, "上海"},
    {40333, 1201, 22, 12, "天津"},
    {40335, 5001, 23, 12, "重庆"},
    {40443, 1101, 10, 20, "北京"},
    {40448, 3213, 527, 1, "宿迁"},
    {40505, 1506, 477, 1, "鄂尔多斯"},
    {40550, 8200, 853, 1, "澳门"},
    {40551, 8100, 852, 1, "香港"},
    {40553, 2114, 429, 1, "葫芦岛"},
    {40554, 2202, 432, 1, "吉林"},
    {45069, 5304, 877, 1, "玉溪"},
    {45071, 6209, 937, 1, "酒泉"},
    {45102, 3705, 546, 1, "东营"},
    {45103, 1508, 478, 1, "巴彦淖尔"},
    {45109, 6328, 979, 1, "格尔木"},
};

// Code is the province number that a city's region divided by 100 gives, e.g. 1301 / 100 = 13.
struct TProvince {
  int32_t code;
  const char* name;
};

// ProvinceName scans this list linearly, so its order does not matter.
constexpr TProvince kProvinces[] = {
    {11, "北京"}, {12, "天津"}, {13, "河北"}, {14, "山西"},   {15, "内蒙古"}, {21, "辽宁"}, {22, "吉林"},
    {23, "黑龙江"}, {31, "上海"}, {32, "江苏"}, {33, "浙江"}, {34, "安徽"},  {35, "福建"}, {36, "江西"},
    {37, "山东"}, {41, "河南"}, {42, "湖北"}, {43, "湖南"},   {44, "广东"},   {45, "广西"}, {46, "海南"},
    {50, "重庆"}, {51, "四川"}, {52, "贵州"}, {53, "云南"},   {54, "西藏"},   {61, "陕西"}, {62, "甘肃"},
    {63, "青海"}, {64, "宁夏"}, {65, "新疆"}, {71, "台湾"},   {81, "香港"},   {82, "澳门"},
};

// The pick lists of the compose windows.
constexpr const char* kGoods[] = {
    "整车", "零担", "重货", "抛货", "泡货", "普货", "原料", "配件", "矿产", "设备", "仪器", "电器", "家俱",
    "建材", "钢材", "木材", "铸件", "药材", "医药", "食品", "粮食", "蔬菜", "水果", "饮料", "白酒", "牲畜",
    "牧产品", "渔产品", "化工", "化肥农药", "轻工产品", "危险品", "石油及制品", "煤炭", "铁粉", "焦炭", "硅铁",
    "电石", "木板", "板方", "玻璃", "烟花", "树苗", "蜜蜂", "油漆", "卷纸", "板纸", "毛发", "饲料", "面粉",
    "自行车", "收割机", "萝卜", "白菜", "大蒜", "蒜苔", "元葱", "土豆", "山药", "牛蒡", "豆角", "青椒", "大葱",
    "梨", "桃", "苹果", "香蕉", "桔子", "甘蔗", "菠萝", "西瓜", "哈密瓜", "柿子"};
// Kept as text so lengths print exactly as written ("4.2", not a rounded double) before "米" is
// appended.
constexpr const char* kLengths[] = {"4", "4.2", "4.3", "4.5", "4.8", "5",   "5.8", "6",  "6.2", "6.8", "7",
                                    "7.2", "7.4", "7.6", "7.8", "8", "8.7", "8.8", "9", "9.6", "12.5", "13"};
constexpr const char* kVehicles[] = {
    "挂车",   "半挂车", "单桥车", "双桥车", "高栏车",   "五轮车",     "后八轮车",   "前四后八车", "二拖三车",
    "二拖四车", "平板车", "保温车", "冷藏车", "自卸车",   "封闭车",     "半封闭车",   "棉被车",     "集装箱车",
    "大货车", "小货车", "罐车",   "大蓬车", "底盘车",   "高低板车",   "前四后四车", "前四后六车", "前四后十车",
    "拉小车的车"};
constexpr const char* kUnits[] = {"吨", "方", "件", "车", "张", "公斤"};
constexpr const char* kExtras[] = {"急",     "价格面议", "长期合作", "今天装车", "明天装车", "回程车",
                                   "高价求车", "诚信经营", "需带篷布", "运费到付", "可开发票", "双排座"};

// A small deterministic generator (splitmix64): the same seed gives the same
// sequence on every platform, unlike the standard distributions.
class TSeedRandom {
 public:
  explicit TSeedRandom(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {
    // Each call advances the state by a fixed step and returns a mix of it, so every draw consumes
    // exactly one step.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1 (n > 0).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) % n); }
  // Percent 10 is true for the draws 0..9 out of 0..99.
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

const char* ProvinceName(int32_t province) {
  for (const auto& p : kProvinces)
    if (p.code == province) return p.name;
  // An unknown code gives "", which leaves a caption unchanged in DestinationCaption.
  return "";
}

// The destination's caption as the compose window shows it: with its province
// in front when the route leaves the departure's province.
std::string DestinationCaption(const TExchangeCity& from, const TExchangeCity& to) {
  std::string caption = to.name;
  // Example: 广州 (4401) to 成都 (5101) is province 44 to 51, so the caption becomes "四川成都"; 海口 (4601)
  // to 三亚 (4602) stays "三亚".
  if (from.region / 100 != to.region / 100) {
    std::string province = ProvinceName(to.region / 100);
    // Avoids doubling a name when the city names its own province: 北京 (1101) is province 11 "北京",
    // so the caption stays "北京".
    if (province != caption) caption = province + caption;
  }
  return caption;
}

}  // namespace

std::span<const TExchangeCity> ExchangeCities() { return kCities; }

const TExchangeCity* ExchangeFindCity(int32_t code) {
  // The binary search relies on kCities staying in ascending code order; a code absent from the
  // table gives nullptr.
  auto it = std::lower_bound(std::begin(kCities), std::end(kCities), code,
                             [](const TExchangeCity& c, int32_t v) { return c.code < v; });
  return it != std::end(kCities) && it->code == code ? &*it : nullptr;
}

int32_t ExchangeProvinceOf(int32_t code) {
  const TExchangeCity* c = ExchangeFindCity(code);
  // Unknown codes give province 0, which matches no entry of kProvinces.
  return c ? c->region / 100 : 0;
}

std::vector<TExchangeUser> ExchangeDemoUsers() {
  struct TRow {
    const char* name;
    const char* password;
    int32_t type, scope, region, right, interval, limit, refusal;
    double expires;
    const char *tel1, *tel2, *mobile, *tel4, *realName, *nickName, *company, *address, *url, *site;
  };
  // Keep in step with the table in exchange/README.md.
  static constexpr TRow kRows[] = {
      {"demo", "demo123", 2, 11, 40192, 0, 10000, 200, 0, 0, "020-87654321", "020-87654322", "13800138000", "",
       "陈明", "老陈", "广州顺达物流有限公司", "广州市白云区机场路88号", "http://www.shunda-wl.example",
       "<url><vip>http://vip.wmqpt.example/demo</vip></url>"},
      {"zhangsan", "zs2024", 2, 11, 40443, 0, 60000, 100, 0, 0, "010-62345678", "", "13910001000", "",
       "张三", "三哥", "北京通达货运站", "北京市丰台区南四环西路", "", ""},
      {"lisi", "ls2024", 2, 1, 40332, 0, 30000, 50, 0, 0, "021-56781234", "", "13701700000", "", "李四", "",
       "上海申通配货中心", "上海市宝山区沪太路", "", ""},
      {"wangwu", "ww2024", 1, 1, 40197, -1, 0, 5, 0, 0, "0755-26781234", "", "13502000000", "", "王五", "",
       "", "深圳市宝安区", "", ""},
      {"zhaoliu", "zl2024", 1, 11, 40232, 0, 300000, 10, 0, 0, "028-85123456", "", "13880000000", "", "赵六",
       "六子", "成都西部物流港", "成都市新都区", "", ""},
      {"trial", "trial123", 1, 1, 40158, -1, 0, 3, 0, 0, "027-83456789", "", "", "", "", "", "", "", "", ""},
      {"viewer", "view123", 2, 11, 40141, -1, 0, 1000, 0, 0, "0371-65432100", "", "13603710000", "", "孙亮",
       "", "郑州中原信息部", "郑州市管城区", "", ""},
      {"local", "local123", 2, 1, 40125, 0, 0, 100, 0, 0, "0531-88776655", "0531-88776656", "13905310000", "",
       "周强", "", "济南泉城配货站", "济南市天桥区", "", ""},
      {"fast", "fast123", 2, 11, 40073, 0, 0, 100, 0, 0, "0571-86001122", "", "13757100000", "", "吴迪", "",
       "杭州快运信息部", "杭州市萧山区", "", ""},
      {"slow", "slow123", 2, 11, 40286, 0, 3600000, 100, 0, 0, "029-88990011", "", "13991900000", "", "郑伟",
       "", "西安秦川物流", "西安市未央区", "", ""},
      {"limit3", "limit123", 2, 11, 40027, 0, 10000, 3, 0, 0, "024-23456789", "", "13804000000", "", "冯刚",
       "", "沈阳北方货运", "沈阳市于洪区", "", ""},
      {"vip1", "vip123", 2, 11, 40333, 0, 10000, 500, 0, 0, "022-27001234", "022-27001235", "13802000000",
       "022-27009999", "褚红", "红姐", "天津港联运有限公司", "天津市塘沽区", "http://www.tjgl.example",
       "<url><vip>http://vip.wmqpt.example/tjgl</vip></url>"},
      {"vip2", "vip456", 2, 1, 40335, 0, 10000, 200, 0, 0, "023-68001234", "", "13983000000", "", "卫东", "",
       "重庆山城物流", "重庆市九龙坡区", "", "http://yp.wmqpt.example/cqsc"},
      {"张师傅", "zsf888", 2, 11, 40126, 0, 20000, 100, 0, 0, "0532-84001234", "", "13953200000", "", "张建国",
       "张师傅", "", "青岛市黄岛区", "", ""},
      {"李经理", "ljl888", 1, 1, 40176, 0, 120000, 10, 0, 0, "0731-84001234", "", "13973100000", "", "李玲",
       "", "长沙湘运信息部", "长沙市雨花区", "", ""},
      {"expired", "exp123", 2, 11, 40059, 0, 10000, 100, 0, 1.0, "025-84001234", "", "", "", "", "", "", "", "",
       ""},
      {"suspended", "sus123", 2, 11, 40085, 0, 10000, 100, 7, 0, "0551-64001234", "", "", "", "", "", "", "", "",
       ""},
      {"logistics", "wl2024", 2, 11, 40061, 0, 5000, 300, 0, 0, "0512-65001234", "0512-65001235",
       "13951200000", "0512-65009999", "蒋华", "", "苏州园区国际物流有限公司", "苏州市工业园区",
       "http://www.szyq-wl.example", ""},
      {"driver01", "drv123", 1, 1, 40001, 0, 600000, 10, 0, 0, "0311-86001234", "", "13931100000", "", "沈勇",
       "", "", "石家庄市桥西区", "", ""},
      {"nopub", "nopub123", 2, 11, 40192, -1, 0, 100, 0, 0, "020-81112222", "", "13600000000", "", "韩梅",
       "", "广州货运信息站", "广州市荔湾区", "", ""},
  };
  // Each text column goes through Utf8ToGbk, while numbers are copied as they are; the mobile
  // column lands in tel3.
  std::vector<TExchangeUser> users;
  for (const auto& r : kRows) {
    TExchangeUser u;
    u.name = Utf8ToGbk(r.name);
    u.password = Utf8ToGbk(r.password);
    u.userType = r.type;
    u.userScope = r.scope;
    u.region = r.region;
    u.publishRight = r.right;
    u.publishInterval = r.interval;
    u.telDailyLimit = r.limit;
    u.loginRefusal = r.refusal;
    u.expires = r.expires;
    u.tel1 = Utf8ToGbk(r.tel1);
    u.tel2 = Utf8ToGbk(r.tel2);
    u.tel3 = Utf8ToGbk(r.mobile);
    u.tel4 = Utf8ToGbk(r.tel4);
    u.realName = Utf8ToGbk(r.realName);
    u.nickName = Utf8ToGbk(r.nickName);
    u.company = Utf8ToGbk(r.company);
    u.address = Utf8ToGbk(r.address);
    u.url = Utf8ToGbk(r.url);
    u.site = Utf8ToGbk(r.site);
    users.push_back(std::move(u));
  }
  return users;
}

void ExchangeDemoOffers(uint32_t seedValue, int64_t nowMs, int count, const std::vector<TExchangeUser>& users,
                        const std::function<void(const TExchangeSeedOffer&)>& sink) {
  TSeedRandom rnd(seedValue);
  std::vector<size_t> publishers;
  // Accounts with a negative publish right, such as "wangwu" with -1, are never chosen as
  // publisher.
  for (size_t i = 0; i < users.size(); ++i)
    if (users[i].publishRight >= 0) publishers.push_back(i);
  // Also keeps Below from being called with 0 for the publisher pick and for step.
  if (publishers.empty() || count <= 0) return;

  // Cumulative weights for picking a board city.
  std::vector<int32_t> cumulative;
  int32_t total = 0;
  // Running totals: weights 8, 4, 5 give 8, 12, 17.
  for (const auto& c : kCities) cumulative.push_back(total += c.weight);
  auto pickCity = [&]() -> const TExchangeCity& {
    const int32_t r = static_cast<int32_t>(rnd.Below(static_cast<uint32_t>(total)));
    // upper_bound finds the first total above R: with totals 8, 12, 17, R 0..7 picks the first
    // city and R 8..11 the second, so a city's chance is its weight over Total.
    return kCities[std::upper_bound(cumulative.begin(), cumulative.end(), r) - cumulative.begin()];
  };

  // Two days of offers, one slot of Step milliseconds each, so times ascend.
  constexpr int64_t kSpanMs = 48LL * 3600 * 1000;
  // With count 1000, step is 172 800 000 / 1000 = 172 800 ms; with more offers than milliseconds,
  // step is 1 and Below(1) is always 0.
  const int64_t step = std::max<int64_t>(1, kSpanMs / count);
  const int64_t start = nowMs - kSpanMs;

  // One object is reused; each field set below is overwritten every round, so a sink that keeps an
  // offer must copy it.
  TExchangeSeedOffer o;
  for (int i = 0; i < count; ++i) {
    // Each time falls inside its own slot, so times never decrease, and since count times step is
    // at most kSpanMs, the last one stays below NowMs.
    o.timeMs = start + i * step + static_cast<int64_t>(rnd.Below(static_cast<uint32_t>(step)));
    const TExchangeCity& put = pickCity();
    const TExchangeCity* from = &put;
    // In one offer of ten the board city (o.city) differs from the departure city.
    if (rnd.Chance(10)) from = &pickCity();  // published on another board than the departure's
    const TExchangeCity* to = nullptr;
    if (rnd.Chance(85)) {
      to = &pickCity();
      // A destination equal to the departure is dropped: cityTo becomes 0 and the text gets no
      // arrow.
      if (to->code == from->code) to = nullptr;
    }
    o.city = put.code;
    o.cityFrom = from->code;
    o.cityTo = to ? to->code : 0;
    o.category = rnd.Chance(60) ? mcFreight : mcVehicle;
    o.publisher = publishers[rnd.Below(static_cast<uint32_t>(publishers.size()))];

    // The text, composed the way the compose windows compose it.
    const std::string goods = rnd.Chance(90) ? kGoods[rnd.Below(std::size(kGoods))] : "货";
    const std::string vehicle = rnd.Chance(80) ? kVehicles[rnd.Below(std::size(kVehicles))] : "车";
    std::string quantity;
    if (rnd.Chance(70)) quantity = std::to_string(1 + rnd.Below(60)) + rnd.Pick(kUnits);
    std::string length;
    if (rnd.Chance(70)) length = std::string(rnd.Pick(kLengths)) + "米";
    std::string vehicles;
    if (rnd.Chance(40)) vehicles = std::to_string(1 + rnd.Below(5)) + "辆";
    std::string extra;
    if (rnd.Chance(50)) extra = std::string(", ") + rnd.Pick(kExtras);

    std::string& text = o.contentUtf8;
    text = from->name;
    if (o.category == mcFreight) {
      // Freight example: "广州->四川成都 有钢材20吨, 求9.6米高栏车2辆, 急".
      if (to) text += "->" + DestinationCaption(*from, *to) + " ";
      text += "有" + goods + quantity + ", 求" + length + vehicle + vehicles + extra;
    } else {
      // A vehicle offer puts "方向" after the destination and swaps what is offered with what is
      // sought.
      if (to) text += "->" + DestinationCaption(*from, *to) + "方向 ";
      text += "有" + length + vehicle + vehicles + ", 求" + goods + quantity + extra;
    }
    if (rnd.Chance(70)) text += " (WM)";  // sent by this client
    // contentUtf8 keeps the composed text, while content is its GBK form.
    o.content = Utf8ToGbk(text);

    // The telephone text: the first number, then the boxes the publisher ticked.
    const TExchangeUser& u = users[o.publisher];
    // The telephone text starts from tel1, and each optional part is joined on with "; ".
    o.tel = u.tel1;
    if (!u.tel2.empty() && rnd.Chance(40)) o.tel += "; " + u.tel2;
    if (!u.tel3.empty() && rnd.Chance(70)) o.tel += "; " + u.tel3;
    if (!u.company.empty() && rnd.Chance(10)) o.tel += "; " + u.company;

    const uint32_t s = rnd.Below(100);
    // A draw of 0..4 closes the offer (5%), 5..6 deletes it (2%), and the rest stay open.
    o.state = s < 5 ? msClosed : s < 7 ? msDeleted : msOpen;
    sink(o);
  }
}
