object TestRoot1: TTestRoot
  object Panel1: TTestPanel
    Caption = 'It''~ a '#8220'panel'#8221
    object Item2: TTestI__________________________________________________________________________________________________________CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC_____________________tem
      Active = True
     end
  end
  object Item1: n
    Fo1na = ItemData
    Blb = {
      0100010040
      1F0000}
  end
end
