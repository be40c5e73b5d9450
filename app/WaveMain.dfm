object Form1: TForm1
  Left = 253
  Top = 161
  Width = 782
  Height = 193
  Caption = 'Tolvane'
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clMaroon
  Font.Height = -17
  Font.Name = 'Times New Roman'
  Font.Style = []
  OnClose = FormClose
  Position = poScreenCenter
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
      OnClick = WaveFormatClick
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
      OnClick = WaveFormatClick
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
  object WaveIN1: TQuavelIN
    Active = False
    WaveFormat.RgnShape = {
      01000100401F0000803E00000200100002004001000000000000000000000000
      000000000000000000000000000000000000}
    Buffers = 6
    ABufferTime = 0.2
    OnOpen = WaveIN1Open
    OnClose = WaveIN1Close
    OnData = WaveIn1Data
    Left = 192
    Top = 32
  end
  object WaveOut1: TQuavelOut
    Active = False
    WaveFormat.RgnShape = {
      31000100401F0000590600004100000002004001000000000000000000000000
      000000000000000000000000000000000000}
    Left = 224
    Top = 32
  end
end
