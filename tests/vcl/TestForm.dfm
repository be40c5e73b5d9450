object TestRoot1: TTestRoot
  object Panel1: TTestPanel
    Caption = 'It''s a '#8220'panel'#8221
    object Item2: TTestItem
      Active = True
      Caption = 'inner'
    end
  end
  object Item1: TTestItem
    Active = False
    Font.Name = 'Times New Roman'
    Font.Height = -17
    Font.Color = clMaroon
    Font.Style = [fsBold, fsUnderline]
    Font.Extra = {
      0102}
    Count = 100000
    Big = 5000000000
    Small = 200
    Time = 0.2
    Ratio = 0.5
    Caption = 'Line one'#13#10 +
      'line two'
    Align = alRight
    Limited = 7
    OnChange = ItemChange
    OnData = ItemData
    Blob = {
      0100010040
      1F0000}
  end
end
