; The Windows installer of KRT61xInit: the program, on request our transport
; driver as a kernel service, the settings key from options on the command
; line, the start at every logon, and an uninstaller.
;
;   KRT61xInit-<version>-setup.exe [/S] [/PORT=n] [/RATE=n] [/STARTRATE=n] [/FLOW=on|off]
;     [/STOPBITS=1|1.5|2] [/PARITY=none|odd|even|mark|space] [/BYTESIZE=5..8]
;     [/FILE=path] [/DRIVER[=demand|auto]] [/RESETSETTINGS] [/D=dir]
;   uninstall.exe [/S] [/REMOVESETTINGS]
;
; Every option is checked before anything changes: a bad one ends setup with
; a message box naming it, and exit code 2.
;
; makensis gets VERSION, PROGRAM, DRIVER32, DRIVER64 and OUTFILE with -D.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define PRODUCT KRT61xInit
!define SETTINGS_KEY "Software\ZORVIAN\BTConfig\LocalDevice"
!define SETTINGS_PARENT "Software\ZORVIAN\BTConfig"
!define SETTINGS_ROOT "Software\ZORVIAN"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define DRIVER_SERVICE QUENTRAL
!define DRIVER_FILE quentral.sys
!define SERVICE_KEY "SYSTEM\CurrentControlSet\Services\${DRIVER_SERVICE}" ; the service manager's record
!define MAX_FILE_NAME 254       ; characters of DownloadFileName that the program reads
!define MAX_NUMBER_DIGITS 9     ; rates and ports: well inside 32 bits
!define MAX_PORT 255            ; the port number is one byte
!define EXIT_BAD_OPTION 2
!define EXIT_NOT_ADMINISTRATOR 740 ; ERROR_ELEVATION_REQUIRED

Name "${PRODUCT}"
Caption "${PRODUCT} Setup"
UninstallCaption "${PRODUCT} Setup"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES32\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; ---- the options, as checked; empty: not given ----
Var Rest        ; the command line still to be read
Var Opt         ; one option, its quotes removed
Var OptName
Var OptValue
Var Port
Var Rate
Var StartRate
Var Flow
Var StopBits
Var Parity
Var ByteSize
Var DownloadFile
Var DriverStart ; 3: demand, 2: auto; empty: no driver
Var ResetSettings
Var RemoveSettings
Var Sc          ; the service tool of the system's own width

; ---- reading the command line (installer and uninstaller alike) ----

!macro COMMAND_LINE_READERS PREFIX
; Takes the next option off $Rest into $Opt: text up to a space outside
; double quotes, with the quotes dropped, so /FILE="C:\a b\x.bin" is one.
Function ${PREFIX}TakeOption
  StrCpy $Opt ""
  StrCpy $R1 0
  skip:
    StrCpy $R0 $Rest 1
    StrCmp $R0 " " 0 take
    StrCpy $Rest $Rest "" 1
    Goto skip
  take:
    StrCpy $R0 $Rest 1
    StrCmp $R0 "" done
    StrCpy $Rest $Rest "" 1
    ${If} $R0 == '"'
      IntOp $R1 $R1 ^ 1
      Goto take
    ${EndIf}
    ${If} $R0 == " "
    ${AndIf} $R1 = 0
      Goto done
    ${EndIf}
    StrCpy $Opt "$Opt$R0"
    Goto take
  done:
FunctionEnd

; Splits $Opt at its first "=" into $OptName and $OptValue.
Function ${PREFIX}SplitOption
  StrCpy $R2 0
  loop:
    StrCpy $R0 $Opt 1 $R2
    StrCmp $R0 "" whole
    StrCmp $R0 "=" split
    IntOp $R2 $R2 + 1
    Goto loop
  whole:
    StrCpy $OptName $Opt
    StrCpy $OptValue ""
    Return
  split:
    StrCpy $OptName $Opt $R2
    IntOp $R2 $R2 + 1
    StrCpy $OptValue $Opt "" $R2
FunctionEnd

; Ends setup, before anything has changed, with a box that names the option.
Function ${PREFIX}RefuseOption
  Pop $R0
  MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} setup: $Opt $R0. Nothing was changed."
  SetErrorLevel ${EXIT_BAD_OPTION}
  Quit
FunctionEnd

; Setup writes HKLM and the system's drivers: without an administrator's
; rights (UAC declined, or switched off for a plain user) it would fail half way.
Function ${PREFIX}RequireAdministrator
  UserInfo::GetAccountType
  Pop $R0
  ${If} $R0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} setup needs an administrator's rights. Nothing was changed."
    SetErrorLevel ${EXIT_NOT_ADMINISTRATOR}
    Quit
  ${EndIf}
FunctionEnd

; The service tool of the system's own width: from a 32-bit setup on 64-bit
; Windows, the 32-bit sc would make a WoW64 service, not a 64-bit driver's.
Function ${PREFIX}FindSc
  ${If} ${RunningX64}
    StrCpy $Sc "$WINDIR\sysnative\sc.exe"
  ${Else}
    StrCpy $Sc "$SYSDIR\sc.exe"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro COMMAND_LINE_READERS ""
!insertmacro COMMAND_LINE_READERS "un."

; $OptValue is 1 to MAX_NUMBER_DIGITS decimal digits: $R0 = 1, else 0.
Function IsNumber
  StrCpy $R0 0
  StrLen $R3 $OptValue
  ${If} $R3 = 0
  ${OrIf} $R3 > ${MAX_NUMBER_DIGITS}
    Return
  ${EndIf}
  StrCpy $R2 0
  loop:
    StrCpy $R4 $OptValue 1 $R2
    StrCmp $R4 "" digits
    IntOp $R5 $R4 + 0 ; a character is a digit when it reads back as its number
    StrCmp $R5 $R4 0 not_digit
    IntOp $R2 $R2 + 1
    Goto loop
  digits:
  StrCpy $R0 1
  not_digit:
FunctionEnd

; A rate: a number of bits per second, above 0.
Function TakeRate
  Call IsNumber
  ${If} $R0 = 0
  ${OrIf} $OptValue = 0
    Push "is not a rate in bits per second (a number such as 921600)"
    Call RefuseOption
  ${EndIf}
FunctionEnd

; One word of a list, as its registry code. Pushed: the list "word:c ...",
; each code one character; $R0 = the code of $OptValue (in any case), or ""
; when the word is not on the list.
Function WordCode
  Exch $R5
  StrCpy $R0 ""
  next_entry:
    StrCmp $R5 "" done
    StrCpy $R6 0
    find_end:
      StrCpy $R7 $R5 1 $R6
      StrCmp $R7 "" entry
      StrCmp $R7 " " entry
      IntOp $R6 $R6 + 1
      Goto find_end
    entry:
      StrCpy $R8 $R5 $R6
      IntOp $R6 $R6 + 1
      StrCpy $R5 $R5 "" $R6
      StrCpy $R9 $R8 -2
      StrCmp $R9 $OptValue 0 next_entry
      StrCpy $R0 $R8 "" -1
  done:
  Pop $R5
FunctionEnd

Function ReadInstallOptions
  ${GetParameters} $Rest
  loop:
    Call TakeOption
    StrCmp $Opt "" done
    Call SplitOption
    ${If} $OptName == "/S"
    ${OrIf} $OptName == "/NCRC"
      ; NSIS's own
    ${ElseIf} $OptName == "/PORT"
      Call IsNumber
      ${If} $R0 = 0
      ${OrIf} $OptValue < 1
      ${OrIf} $OptValue > ${MAX_PORT}
        Push "is not a port number (1 to ${MAX_PORT}: 7 for COM7)"
        Call RefuseOption
      ${EndIf}
      IntOp $Port $OptValue + 0
    ${ElseIf} $OptName == "/RATE"
      Call TakeRate
      IntOp $Rate $OptValue + 0
    ${ElseIf} $OptName == "/STARTRATE"
      Call TakeRate
      IntOp $StartRate $OptValue + 0
    ${ElseIf} $OptName == "/FLOW"
      Push "on:1 off:0"
      Call WordCode
      ${If} $R0 == ""
        Push "is not a flow control setting (on or off)"
        Call RefuseOption
      ${EndIf}
      StrCpy $Flow $R0
    ${ElseIf} $OptName == "/STOPBITS"
      Push "1:0 1.5:1 2:2"
      Call WordCode
      ${If} $R0 == ""
        Push "is not a number of stop bits (1, 1.5 or 2)"
        Call RefuseOption
      ${EndIf}
      StrCpy $StopBits $R0
    ${ElseIf} $OptName == "/PARITY"
      Push "none:0 odd:1 even:2 mark:3 space:4"
      Call WordCode
      ${If} $R0 == ""
        Push "is not a parity (none, odd, even, mark or space)"
        Call RefuseOption
      ${EndIf}
      StrCpy $Parity $R0
    ${ElseIf} $OptName == "/BYTESIZE"
      Push "5:5 6:6 7:7 8:8"
      Call WordCode
      ${If} $R0 == ""
        Push "is not a number of data bits (5 to 8)"
        Call RefuseOption
      ${EndIf}
      StrCpy $ByteSize $R0
    ${ElseIf} $OptName == "/FILE"
      StrLen $R0 $OptValue
      ${If} $R0 = 0
      ${OrIf} $R0 > ${MAX_FILE_NAME}
        Push "is not a download file name (1 to ${MAX_FILE_NAME} characters)"
        Call RefuseOption
      ${EndIf}
      StrCpy $DownloadFile $OptValue
    ${ElseIf} $OptName == "/DRIVER"
      ${If} $Opt == "/DRIVER"
        StrCpy $OptValue "demand"
      ${EndIf}
      Push "demand:3 auto:2"
      Call WordCode
      ${If} $R0 == ""
        Push "is not a driver start (demand or auto)"
        Call RefuseOption
      ${EndIf}
      StrCpy $DriverStart $R0
    ${ElseIf} $Opt == "/RESETSETTINGS"
      StrCpy $ResetSettings 1
    ${Else}
      Push "is not an option of this setup (see the README)"
      Call RefuseOption
    ${EndIf}
    Goto loop
  done:
FunctionEnd

; A QUENTRAL service that this setup did not install is someone else's (the
; production driver, say): setup never replaces it.
Function CheckDriverService
  StrCmp $DriverStart "" done
  ReadRegDWORD $R0 HKLM "${UNINSTALL_KEY}" "DriverInstalled"
  StrCmp $R0 1 done
  ClearErrors
  ReadRegDWORD $R0 HKLM "${SERVICE_KEY}" "Type"
  ${IfNot} ${Errors}
    StrCpy $Opt "/DRIVER"
    Push "cannot be done: a ${DRIVER_SERVICE} service that this setup did not install is already there"
    Call RefuseOption
  ${EndIf}
  done:
FunctionEnd

Function .onInit
  SetRegView 32
  Call RequireAdministrator
  Call FindSc
  Call ReadInstallOptions
  Call CheckDriverService
FunctionEnd

Section "${PRODUCT}"
  SetRegView 32
  SetOutPath "$INSTDIR"
  File "/oname=${PRODUCT}.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The settings, in the program's (32-bit) view of HKLM\Software. A
  ; reinstall keeps what is there but for the values given.
  ${If} $ResetSettings == 1
    DeleteRegKey HKLM "${SETTINGS_KEY}"
  ${EndIf}
  ClearErrors
  EnumRegValue $R0 HKLM "${SETTINGS_KEY}" 0
  ${If} ${Errors}
    WriteRegDWORD HKLM "${SETTINGS_KEY}" "Type" 0
  ${EndIf}
  !macro SETTING VAR NAME
    ${If} ${VAR} != ""
      WriteRegDWORD HKLM "${SETTINGS_KEY}" "${NAME}" ${VAR}
    ${EndIf}
  !macroend
  !insertmacro SETTING $Port PortNumber
  !insertmacro SETTING $Rate BaudRate
  !insertmacro SETTING $StartRate StartBaudRate
  !insertmacro SETTING $Flow UseFlowControl
  !insertmacro SETTING $StopBits StopBits
  !insertmacro SETTING $Parity Parity
  !insertmacro SETTING $ByteSize ByteSize
  ${If} $DownloadFile != ""
    WriteRegStr HKLM "${SETTINGS_KEY}" "DownloadFileName" $DownloadFile
  ${EndIf}

  ; A windowless program that may show a message box runs in the user's
  ; session: at every logon, from the Run key (a service could show no box).
  WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${PRODUCT}.exe"'

  ${If} $DriverStart != ""
    Call InstallDriver
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R0
SectionEnd

; The driver of the system's width into the system's drivers directory, as
; the QUENTRAL kernel service, started now.
Function InstallDriver
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "DriverInstalled" 1 ; the uninstaller removes what follows
  nsExec::Exec '"$Sc" stop ${DRIVER_SERVICE}'
  Pop $R0
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    SetOutPath "$WINDIR\System32\drivers"
    File "/oname=${DRIVER_FILE}" "${DRIVER64}"
    ${EnableX64FSRedirection}
  ${Else}
    SetOutPath "$WINDIR\System32\drivers"
    File "/oname=${DRIVER_FILE}" "${DRIVER32}"
  ${EndIf}
  ; A new service is made demand-start; its start, ours from an earlier install
  ; too, is then the one asked for: the service manager reads it at the next
  ; start of Windows, the one time it counts.
  ClearErrors
  ReadRegDWORD $R0 HKLM "${SERVICE_KEY}" "Type"
  ${If} ${Errors}
    nsExec::ExecToLog '"$Sc" create ${DRIVER_SERVICE} type= kernel start= demand binpath= "$WINDIR\System32\drivers\${DRIVER_FILE}"'
    Pop $R0
    ${If} $R0 != 0
      SetErrorLevel 1
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} setup: the ${DRIVER_SERVICE} driver service could not be made (sc: $R0)."
      Return
    ${EndIf}
  ${EndIf}
  WriteRegDWORD HKLM "${SERVICE_KEY}" "Start" $DriverStart
  nsExec::ExecToLog '"$Sc" start ${DRIVER_SERVICE}'
  Pop $R0
FunctionEnd

; ---- the uninstaller ----

Function un.onInit
  SetRegView 32
  Call un.RequireAdministrator
  Call un.FindSc
  ${GetParameters} $Rest
  loop:
    Call un.TakeOption
    StrCmp $Opt "" done
    Call un.SplitOption
    ${If} $OptName == "/S"
    ${OrIf} $OptName == "_?"
      ; NSIS's own
    ${ElseIf} $Opt == "/REMOVESETTINGS"
      StrCpy $RemoveSettings 1
    ${Else}
      Push "is not an option of this uninstaller (/S, /REMOVESETTINGS)"
      Call un.RefuseOption
    ${EndIf}
    Goto loop
  done:
FunctionEnd

Section "Uninstall"
  SetRegView 32
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  ReadRegDWORD $R0 HKLM "${UNINSTALL_KEY}" "DriverInstalled"
  ${If} $R0 = 1
    nsExec::Exec '"$Sc" stop ${DRIVER_SERVICE}'
    Pop $R0
    nsExec::Exec '"$Sc" delete ${DRIVER_SERVICE}'
    Pop $R0
    ${DisableX64FSRedirection}
    Delete "$WINDIR\System32\drivers\${DRIVER_FILE}"
    ${EnableX64FSRedirection}
  ${EndIf}
  Delete "$INSTDIR\${PRODUCT}.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} $RemoveSettings == 1
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    DeleteRegKey /ifempty HKLM "${SETTINGS_PARENT}"
    DeleteRegKey /ifempty HKLM "${SETTINGS_ROOT}"
  ${EndIf}
SectionEnd
