object GuiForm: TGuiForm
  Left = 253
  Top = 161
  Width = 782
  Height = 193
  Caption = 'Tolvane'
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clMaroon
  Font.Height = -17
  Font.Name = 'Times New Roman'
  Font.Style = []
  Position = poScreenCenter
  OnClose = FormClose
  PixelsPerInch = 120
  TextHeight = 19
  object Panel1: TPanel
    Left = 153
    Top = 0
    Width = 621
    Height = 161
    Align = alRight
    BevelInner = bvLowered
    Color = clBlack
    TabOrder = 0
    object PaintBox1: TPaintBox
      Left = 2
      Top = 2
      Width = 617
      Height = 157
      Align = alClient
      OnClick = TraceClick
    end
  end
  object Panel2: TPanel
    Left = 0
    Top = 0
    Width = 153
    Height = 161
    Align = alClient
    BevelInner = bvLowered
    TabOrder = 1
    object SpeedButton1: TSpeedButton
      Left = 12
      Top = 80
      Width = 130
      Height = 30
      Caption = 'Wave-Format'
      Font.Charset = DEFAULT_CHARSET
      Font.Color = clMaroon
      Font.Height = -17
      Font.Name = 'Comic Sans MS'
      Font.Style = []
      ParentFont = False
      OnClick = TraceClick
    end
    object StartBtn: TButton
      Left = 12
      Top = 8
      Width = 130
      Height = 30
      Caption = '&Start'
      Default = True
      TabOrder = 0
      OnClick = StartBtnClick
    end
    object StopBtn: TButton
      Left = 12
      Top = 38
      Width = 130
      Height = 30
      Caption = 'S&top'
      Default = True
      Enabled = False
      TabOrder = 1
      OnClick = StopBtnClick
    end
    object CloseBtn: TButton
      Left = 12
      Top = 120
      Width = 130
      Height = 30
      Cancel = True
      Caption = '&Close'
      TabOrder = 2
      OnClick = CloseBtnClick
    end
  end
end
