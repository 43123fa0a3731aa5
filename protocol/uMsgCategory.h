// The categories of board messages as the protocol carries them: every
// offer is a vehicle offer (车源) or a freight offer (货源), and a board, a
// search or a telephone request asks for one of them or for both. The
// board's filter (board/uBoardExchange.h) and the compose windows use these
// values under their own names.
#pragma once

#include <cstdint>

// Values of TMsgItem::Category and of the requests' category fields.
enum TMsgCategory : int32_t {
  mcBoth = 1,         // a board or a search of both categories (never an offer's)
  mcVehicle = 20003,  // vehicle offer (车源): has a vehicle, needs goods
  mcFreight = 20004,  // freight offer (货源): has goods, needs a vehicle
};

// Whether Category is an offer's: vehicle or freight.
constexpr bool IsOfferCategory(int32_t category) {
  return category == mcVehicle || category == mcFreight;
}

// Whether Category is one a board or a search may ask for: an offer's, or both.
constexpr bool IsBoardCategory(int32_t category) {
  return category == mcBoth || IsOfferCategory(category);
}
