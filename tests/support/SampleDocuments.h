// Sample POS order documents shared by the tests and the benchmarks. Header-only, so
// that benchmark programs can include it without the test support library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// An extended NP6 order (sent unframed, UTF-8): three screens, a header with store and
// total times and a child that becomes extra information, a value meal with a solved
// choice, a burger with a grill modification, a catalog entry that makes product 1001 a
// menu (it has a composition) and 2001 a recipe part (the composition names it), an
// open choice, and the loyalty, open choice and prompter extensions.
inline constexpr std::string_view kNP6ExtendedOrder = R"(<?xml version="1.0" encoding="UTF-8"?>
<NewPosOrder>
  <Screens><Screen title="Main"/><Screen title="Drinks"/><Screen title="Pay"/></Screens>
  <Header storeTime="500" totalTime="520">
    <Customer name="Lane 1" visits="4"/>
  </Header>
  <Order major="1042" minor="1" totalAmount="8.70" totalTax="0.95" totalDue="8.70"
         saleTime="143005" status="64" saleType="DRIVE" businessDate="20210720"
         operatorName="Anna" workstationId="12">
    <Item index="1" qtyPromo="0" currentSelected="1" Type="Product">
      <Product code="1001" qty="1" unitprice="5.50" totalPrice="5.50" name="Big Menu">
        <Product code="2001" qty="1" unitprice="0.00" totalPrice="0.00" name="Fries medium"/>
        <Product code="3001" qty="1" unitprice="0.50" totalPrice="0.50" name="Cola large" solvedChoice="DRINK"/>
      </Product>
    </Item>
    <Item index="2" qtyPromo="1" Type="Product">
      <Product code="1200" qty="2" unitprice="1.20" totalPrice="2.40" name="Crème burger" ProductClass="CHOICE">
        <Grill code="9200" qty="1" modQty="1" text="Extra cheese" unitprice="0.30" totalPrice="0.30"/>
      </Product>
    </Item>
  </Order>
  <Catalog>
    <Product code="1001"><Composition code="2001"/></Product>
    <Choice code="3001"/>
  </Catalog>
  <LoyaltyStatus>{"member":"AB12","points":120}</LoyaltyStatus>
  <OpenChoices>[{"code":"3001"}]</OpenChoices>
  <PrompterMessages><Message text="Dessert?"/></PrompterMessages>
</NewPosOrder>
)";

// An extended NP6 order of about TargetBytes (never less): value meals like the first
// line of kNP6ExtendedOrder until the size is reached.
inline std::string MakeNP6ExtendedDocument(size_t TargetBytes) {
  std::string document = R"(<?xml version="1.0" encoding="UTF-8"?>
<NewPosOrder>
  <Screens><Screen title="Main"/></Screens>
  <Header storeTime="500" totalTime="520"><Customer name="Lane 1" visits="4"/></Header>
  <Order major="2001" totalAmount="8.70" totalTax="0.95" saleTime="143005" status="64" businessDate="20210720" workstationId="1">
)";
  static constexpr std::string_view kTail = R"(  </Order>
  <Catalog><Product code="1001"><Composition code="2001"/></Product></Catalog>
  <LoyaltyStatus>{"member":"AB12","points":120}</LoyaltyStatus>
</NewPosOrder>
)";
  for (int line = 1; document.size() + kTail.size() < TargetBytes; ++line) {
    document += R"(    <Item index=")" + std::to_string(line) + R"(" Type="Product">
      <Product code="1001" qty="1" unitprice="5.50" totalPrice="5.50" name="Big Menu">
        <Product code="2001" qty="1" unitprice="0.00" totalPrice="0.00" name="Fries medium"/>
        <Product code="3001" qty="1" unitprice="0.50" totalPrice="0.50" name="Cola large" solvedChoice="DRINK"/>
      </Product>
    </Item>
)";
  }
  document += kTail;
  return document;
}

// A Micros order (sent unframed in the 8-bit code page; this text is ASCII): lines out of
// sequence, a grill and a side line that fold under the menu, amounts in hundredths.
// Lines: menu 5.50 (+ grill 0.00 + side 1.50), two burgers 2.40: TotalValue 9.40.
inline constexpr std::string_view kMicrosOrder = R"(<?xml version="1.0"?>
<CODItems>
  <Item Code="1200" Qty="2" Price="120" Name="Cheeseburger" Type="M" Seq="4"/>
  <Item Code="1001" Qty="1" Price="550" Name="Big Menu" Type="M" Seq="1"/>
  <Item Code="9001" Qty="1" Price="0" Name="No onion" Type="C" Seq="2" IsGrill="1"/>
  <Item Code="2001" Qty="1" Price="150" Name="Fries" Type="S" Seq="3" IsSideItem="1"/>
  <Total Amount="1234" Reason="2"/>
</CODItems>
)";

// A Micros order of about TargetBytes (never less): menus with a grill and a side line.
inline std::string MakeMicrosDocument(size_t TargetBytes) {
  std::string document = "<?xml version=\"1.0\"?>\n<CODItems>\n";
  static constexpr std::string_view kTail = "  <Total Amount=\"1234\" Reason=\"2\"/>\n</CODItems>\n";
  for (int seq = 1; document.size() + kTail.size() < TargetBytes; seq += 3) {
    document += "  <Item Code=\"1001\" Qty=\"1\" Price=\"550\" Name=\"Big Menu\" Type=\"M\" Seq=\"" +
                std::to_string(seq) + "\"/>\n  <Item Code=\"9001\" Qty=\"1\" Price=\"0\" Name=\"No onion\" Seq=\"" +
                std::to_string(seq + 1) + "\" IsGrill=\"1\"/>\n  <Item Code=\"2001\" Qty=\"1\" Price=\"150\" Name=\"Fries\" Seq=\"" +
                std::to_string(seq + 2) + "\" IsSideItem=\"1\"/>\n";
  }
  document += kTail;
  return document;
}

// One Simphony event document: the event's name and workstation, and its body.
inline std::string SimphonyEvent(std::string_view Event, std::string_view WorkStation,
                                 std::string_view Body) {
  return "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<SimphonyPosApi_Event><eventHeader><eventName>" +
         std::string(Event) + "</eventName><workstation><name>" + std::string(WorkStation) +
         "</name></workstation></eventHeader><eventBody>" + std::string(Body) +
         "</eventBody></SimphonyPosApi_Event>\n";
}

// The check of the Simphony events below: number, open time and totals.
inline std::string SimphonyCheck(std::string_view Number, std::string_view SubTotal,
                                 std::string_view Due) {
  return "<check><checkNumber>" + std::string(Number) +
         "</checkNumber><checkOpenTime>Tuesday, July 20, 2021 2:30:05 PM</checkOpenTime>"
         "<orderType>Drive Thru</orderType><subTotal>$" + std::string(SubTotal) +
         "</subTotal><tax>$0.30</tax><totalDue>$" + std::string(Due) + "</totalDue></check>";
}

// A menu item of a Simphony event.
inline std::string SimphonyMenuItem(int DetailLink, std::string_view Name, std::string_view Total,
                                    int Count, std::string_view Description = "") {
  return "<menuItem><detailLink>" + std::to_string(DetailLink) + "</detailLink><name>" +
         std::string(Name) + "</name><total>" + std::string(Total) + "</total><price><itemPrice>" +
         std::string(Total) + "</itemPrice></price><count>" + std::to_string(Count) +
         "</count><description>" + std::string(Description) + "</description></menuItem>";
}

// A check on one workstation from its beginning to its close: begun, a burger, a grill
// modification of it, totalled, tendered, closed. OrderState after each: 0 1 1 2 3 5.
inline std::vector<std::string> SimphonyCheckEvents(std::string_view WorkStation) {
  const std::string employee = "<employee><checkName>Anna</checkName></employee>";
  return {
      SimphonyEvent("BeginCheck", WorkStation,
                    "<checkOpen><checkNumber>1234</checkNumber><checkOpenTime>Tuesday, July 20, "
                    "2021 2:30:05 PM</checkOpenTime><orderType>Drive Thru</orderType></checkOpen>" +
                        employee),
      SimphonyEvent("Mi", WorkStation,
                    SimphonyCheck("1234", "2.40", "2.40") + SimphonyMenuItem(10, "Cheeseburger", "2.40", 2)),
      SimphonyEvent("Mi", WorkStation,
                    SimphonyCheck("1234", "2.40", "2.40") + SimphonyMenuItem(11, "No pickles", "0.00", 0, "Count=2 Mod")),
      SimphonyEvent("SvcTotal", WorkStation, SimphonyCheck("1234", "2.40", "2.40")),
      SimphonyEvent("Tmed", WorkStation, SimphonyCheck("1234", "2.40", "2.40") + "<tenderMedia><name>Cash</name></tenderMedia>"),
      SimphonyEvent("CloseCheck", WorkStation, SimphonyCheck("1234", "2.40", "0.00")),
  };
}

}  // namespace korva::test
