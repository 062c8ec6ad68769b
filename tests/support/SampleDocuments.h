// Sample POS order documents shared by the tests and the benchmarks. Header-only, so
// that benchmark programs can include it without the test support library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva::test {

// A realistic NP6 order from a drive-through POS: header with business date and step
// times, a header child that becomes extra information, a menu (made a menu by its
// "Recipe" grill) with nested components and a modifier, an item with an extra, two
// tenders and an ExtraInfo JSON value. It carries no order total: the importer sums
// the line totals (5.50 + 0.50 + 2.40 + 0.30 = 8.70).
inline constexpr std::string_view kNP6Order = R"(<?xml version="1.0" encoding="UTF-8"?>
<eCOCsaleInfo>
  <Header OrderSeqNo="1042" OrderState="2" BusinessDate="20210720"
          OrderStartTime="093005" OrderSaleTime="093112" OrderStoreTime="093200"
          OrderTotalTime="093215" OrderPaidTime="093240"
          OrderStatus="A" OrderTaker_Id="17" MultiOrder="0" SaleType="1"
          WorkStation_Id="3" PODType="DT" Queue_Id="2" ServiceType="DriveThru"
          CurrentScreenName="Main">
    <Customer Name="Lane 1" Visits="4"/>
  </Header>
  <Order OrderTotalTax="0.95">
    <Item Cod="1001" Qty="1" Level="0" Price="5.50" TotalPrice="5.50" Name="Big Menu" Type="Product">
      <Grill Cod="9001" Qty="1" Level="1" Price="0.00" TotalPrice="0.00" Name="Menu recipe" Type="Recipe"/>
      <Item Cod="2001" Qty="1" Level="1" Price="0.00" TotalPrice="0.00" Name="Fries medium" Type="Product"/>
      <Item Cod="3001" Qty="1" Level="1" Price="0.50" TotalPrice="0.50" Name="Cola large" Type="Product">
        <Grill Cod="9100" Qty="1" Level="2" Price="0.00" TotalPrice="0.00" Name="No ice" Type="Modifier"/>
      </Item>
    </Item>
    <Item Cod="1200" Qty="2" Level="0" Price="1.20" TotalPrice="2.40" Name="Cheeseburger" QtyPromo="1" QtyVoided="0" Type="Product">
      <Grill Cod="9200" Qty="1" Level="1" Price="0.30" TotalPrice="0.30" Name="Extra cheese" Type="Extra"/>
    </Item>
    <TenderList>
      <Tender Code="1" Kind="0" Category="Cash" Description="Cash" Value="10.00" Qty="1"/>
      <Tender Code="7" Kind="2" Category="Card" Description="Visa" Value="-1.30" Qty="1"/>
    </TenderList>
  </Order>
  <ExtraInfo value="{&quot;loyaltyId&quot;:&quot;AB12&quot;,&quot;points&quot;:120}"/>
</eCOCsaleInfo>
)";

// An NP6 order of about TargetBytes (never less): the header of kNP6Order, then menus
// like the one in kNP6Order until the size is reached, then tenders and extra info.
inline std::string MakeNP6Document(size_t TargetBytes) {
  std::string document = R"(<?xml version="1.0" encoding="UTF-8"?>
<eCOCsaleInfo>
  <Header OrderSeqNo="2001" OrderState="2" BusinessDate="20210720" OrderStartTime="093005" OrderSaleTime="093112" OrderStatus="A" OrderTaker_Id="17" SaleType="1" WorkStation_Id="1" PODType="DT" Queue_Id="2" CurrentScreenName="Main">
    <Customer Name="Lane 1" Visits="4"/>
  </Header>
  <Order OrderTotalTax="0.95">
)";
  static constexpr std::string_view kTail = R"(    <TenderList>
      <Tender Code="1" Kind="0" Category="Cash" Description="Cash" Value="10.00" Qty="1"/>
    </TenderList>
  </Order>
  <ExtraInfo value="{&quot;loyaltyId&quot;:&quot;AB12&quot;}"/>
</eCOCsaleInfo>
)";
  for (int line = 1; document.size() + kTail.size() < TargetBytes; ++line) {
    const std::string code = std::to_string(1000 + line);
    document += R"(    <Item Cod=")" + code + R"(" Qty="1" Level="0" Price="5.50" TotalPrice="5.50" Name="Big Menu )" + code + R"(" Type="Product">
      <Grill Cod="9001" Qty="1" Level="1" Price="0.00" TotalPrice="0.00" Name="Menu recipe" Type="Recipe"/>
      <Item Cod="2001" Qty="1" Level="1" Price="0.00" TotalPrice="0.00" Name="Fries medium" Type="Product"/>
      <Item Cod="3001" Qty="1" Level="1" Price="0.50" TotalPrice="0.50" Name="Cola large" Type="Product">
        <Grill Cod="9100" Qty="1" Level="2" Price="0.00" TotalPrice="0.00" Name="No ice" Type="Modifier"/>
      </Item>
    </Item>
)";
  }
  document += kTail;
  return document;
}

}  // namespace korva::test
