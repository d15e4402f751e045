; The Windows installer: Orvalis for the user who runs it, without
; administrator rights, into %LOCALAPPDATA%\Programs\Orvalis with a
; Start-menu shortcut and an uninstaller that Windows lists under installed
; apps (HKCU). Chosen on its first page or by /ALLUSERS, it installs for
; everyone instead, into Program Files (HKLM), and only then asks Windows for
; administrator rights.
;   makensis -DVERSION=1.0.0 -DVERSION4=1.0.0.0 -DEXE=path\orvalis.exe \
;            -DOUTFILE=orvalis-setup.exe orvalis.nsi
; The build does this for you: ninja -C build-win installer.
; /S installs or uninstalls silently; /ALLUSERS installs for everyone;
; /D=<folder> (last, unquoted) picks another folder; the uninstaller's
; /REMOVESETTINGS ticks "Also remove my settings".
; A running Orvalis is closed first (asked, unless /S). An install over an
; installed Orvalis keeps its scope and folder. For everyone, the folder
; must lie under Program Files, which only administrators may change.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (pass -DVERSION=x.y.z)"
!endif
!ifndef VERSION4
  !define VERSION4 "${VERSION}.0"
!endif
!ifndef EXE
  !error "EXE is not defined (pass -DEXE=path to orvalis.exe)"
!endif
!ifndef OUTFILE
  !define OUTFILE "orvalis-setup.exe"
!endif
!ifndef ICON
  !error "ICON is not defined (pass -DICON=path to orvalis.ico)"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalis"

Name "Orvalis"
OutFile "${OUTFILE}"
BrandingText "Orvalis ${VERSION}"
InstallDir "$LOCALAPPDATA\Programs\Orvalis"
; The manifest asks for the rights the user already has. Orvalis parses what
; the service and the game hosts send: it must never run as administrator,
; and a per-user install needs no such rights.
RequestExecutionLevel user

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "Orvalis"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Zorvikhall"
VIAddVersionKey /LANG=1033 "FileDescription" "Orvalis installer"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Zorvikhall"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"

Var AllUsers     ; 1: installed (or being installed) for everyone
Var ForMe        ; the scope page's radio buttons
Var ForEveryone
Var Upgrade      ; 1: over an installed Orvalis, whose scope and folder stay
Var RemoveSettings     ; 1: the uninstall also removes the user's settings
Var RemoveSettingsBox

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

Page custom ScopePage ScopePageLeave
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPagePre
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryPageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Orvalis"
!define MUI_FINISHPAGE_RUN_FUNCTION StartOrvalis
!insertmacro MUI_PAGE_FINISH
UninstPage custom un.SettingsPage un.SettingsPageLeave
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; "Admin" only in a process that holds administrator rights now (elevated):
; an administrator's unelevated token counts as a user's.
!macro IsElevated out
  UserInfo::GetAccountType
  Pop ${out}
!macroend

; The message Orvalis's window answers by closing at once, without asking:
; the "Close anyway" of its own close (WM_APP + 2).
!define CLOSE_ANYWAY_MESSAGE 32770
; How long a closing Orvalis gets to end (it withdraws its games first).
!define CLOSE_WAIT_MS 10000

; Closes every Orvalis of this user that runs (found by its window's
; class), after asking unless silent; quits the installer when the user
; declines or Orvalis does not end in time, since its files cannot be
; replaced or removed while it runs.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  FindWindow $0 "OrvalisWindow"
  ${If} $0 == 0
    Return
  ${EndIf}
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Orvalis is running and must close to continue.$\r$\n$\r$\nOK closes it as its $\"Close anyway$\" does: its games are withdrawn from the LAN, and a game it relays ends." /SD IDOK IDOK +3
    SetErrorLevel 1
    Quit
  StrCpy $R8 0
  ${Do}
    FindWindow $0 "OrvalisWindow"
    ${If} $0 == 0
      Return
    ${EndIf}
    ; Its process, to wait for its end; SYNCHRONIZE is all it takes.
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    SendMessage $0 ${CLOSE_ANYWAY_MESSAGE} 0 0 /TIMEOUT=${CLOSE_WAIT_MS}
    ${If} $2 != 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${CLOSE_WAIT_MS}) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      ; Not to be opened: wait for its window to go instead.
      StrCpy $3 0
      ${Do}
        System::Call 'user32::IsWindow(p r0) i .r4'
        ${If} $4 == 0
          ${Break}
        ${EndIf}
        Sleep 100
        IntOp $3 $3 + 100
      ${LoopWhile} $3 < ${CLOSE_WAIT_MS}
    ${EndIf}
    System::Call 'user32::IsWindow(p r0) i .r4'
    ${If} $4 != 0
      MessageBox MB_OK|MB_ICONSTOP "Orvalis did not close. Close it, then run this again." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    IntOp $R8 $R8 + 1
  ${LoopWhile} $R8 < 16
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

Function .onInit
  StrCpy $AllUsers 0
  StrCpy $Upgrade 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    Call ForEveryone
  ${EndIf}
  Call KeepInstalled
  Call UseScope
  ${If} $AllUsers == 1
  ${AndIf} ${Silent}
    Call CheckFolder
    ${If} $0 != ""
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  Call CloseRunning
FunctionEnd

; Over an installed Orvalis, neither /ALLUSERS nor /D given: the install
; stays where it is, in its scope (the user's own first, as that needs no
; rights), and the scope and folder pages are not shown.
Function KeepInstalled
  ${If} $INSTDIR != "$LOCALAPPDATA\Programs\Orvalis"
    Return ; /D chose
  ${EndIf}
  ${If} $AllUsers == 1
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $1 != ""
      StrCpy $INSTDIR $1
      StrCpy $Upgrade 1
    ${EndIf}
    Return
  ${EndIf}
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 != ""
    StrCpy $INSTDIR $1
    StrCpy $Upgrade 1
    Return
  ${EndIf}
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 != ""
    Call ForEveryone
    StrCpy $INSTDIR $1
    StrCpy $Upgrade 1
  ${EndIf}
FunctionEnd

; For everyone, only a folder under Program Files: there only
; administrators may replace the orvalis.exe that every user's shortcut
; starts. $0: empty, or why the folder is refused (also told the user).
Function CheckFolder
  StrCpy $0 ""
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
  ${If} $2 == 0
    StrCpy $1 $INSTDIR
  ${EndIf}
  StrLen $4 "$PROGRAMFILES64\"
  StrCpy $5 $1 $4
  ${If} $5 == "$PROGRAMFILES64\"
    Return
  ${EndIf}
  StrLen $4 "$PROGRAMFILES32\"
  StrCpy $5 $1 $4
  ${If} $5 == "$PROGRAMFILES32\"
    Return
  ${EndIf}
  StrCpy $0 "An install for everyone goes into a folder under $PROGRAMFILES64, which only administrators may change. $1 is not: choose a folder there."
  MessageBox MB_OK|MB_ICONEXCLAMATION "$0" /SD IDOK
FunctionEnd

Function DirectoryPagePre
  ${If} $Upgrade == 1
    Abort ; the installed folder stays
  ${EndIf}
FunctionEnd

Function DirectoryPageLeave
  ${If} $AllUsers == 1
    Call CheckFolder
    ${If} $0 != ""
      Abort ; stay on the page
    ${EndIf}
  ${EndIf}
FunctionEnd

; The folder follows the scope while /D has not chosen another.
Function UseScope
  SetShellVarContext current
  ${If} $AllUsers == 1
    ${If} $INSTDIR == "$LOCALAPPDATA\Programs\Orvalis"
      StrCpy $INSTDIR "$PROGRAMFILES64\Orvalis"
    ${EndIf}
    SetShellVarContext all
  ${EndIf}
FunctionEnd

; A machine-wide install needs administrator rights: without them, the
; installer starts itself again through Windows' elevation prompt and ends.
Function ForEveryone
  !insertmacro IsElevated $0
  ${If} $0 == "Admin"
    StrCpy $AllUsers 1
    Return
  ${EndIf}
  StrCpy $1 "/ALLUSERS"
  IfSilent 0 +2
    StrCpy $1 "/S /ALLUSERS"
  ExecShell "runas" "$EXEPATH" $1
  Quit
FunctionEnd

Function ScopePage
  ${If} $AllUsers == 1
  ${OrIf} $Upgrade == 1
    Abort ; chosen by /ALLUSERS, or the installed scope
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Install for" "Who may use Orvalis on this computer?"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 10u 100% 12u "Only for me (no administrator rights needed)"
  Pop $ForMe
  ${NSD_CreateRadioButton} 0 30u 100% 12u "For everyone on this computer (asks for administrator rights)"
  Pop $ForEveryone
  ${NSD_Check} $ForMe
  nsDialogs::Show
FunctionEnd

Function ScopePageLeave
  ${NSD_GetState} $ForEveryone $0
  ${If} $0 == ${BST_CHECKED}
    Call ForEveryone
    Call UseScope
  ${EndIf}
FunctionEnd

; Started as the desktop user in every case: from an elevated installer,
; through the desktop's own shell (explorer.exe starts what it is handed in
; the user's session, with the user's own rights), never as this process's
; child.
Function StartOrvalis
  !insertmacro IsElevated $0
  ${If} $0 == "Admin"
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\orvalis.exe"'
  ${Else}
    Exec '"$INSTDIR\orvalis.exe"'
  ${EndIf}
FunctionEnd

Section "Orvalis"
  SetOutPath "$INSTDIR"
  File "/oname=orvalis.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Orvalis"
  CreateShortcut "$SMPROGRAMS\Orvalis\Orvalis.lnk" "$INSTDIR\orvalis.exe"

  ; SHCTX: HKLM for everyone, HKCU for this user (SetShellVarContext).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Orvalis"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Zorvikhall"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvalis.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes the machine-wide install when the uninstaller sits where HKLM's
; entry says, the user's own otherwise; the former needs administrator
; rights, asked for as the installer does.
Function un.onInit
  StrCpy $AllUsers 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 == $INSTDIR
    !insertmacro IsElevated $1
    ${If} $1 != "Admin"
      StrCpy $2 "_?=$INSTDIR"
      IfSilent 0 +2
        StrCpy $2 "/S _?=$INSTDIR"
      ExecShell "runas" "$EXEPATH" $2
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
  StrCpy $RemoveSettings 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveSettings 1
  ${EndIf}
  Call un.CloseRunning
FunctionEnd

Function un.SettingsPage
  !insertmacro MUI_HEADER_TEXT "Your settings" "Orvalis keeps your settings for a later install."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Your settings (cfg.json and the remembered account name) stay unless you tick the box."
  Pop $0
  ${NSD_CreateCheckbox} 0 30u 100% 12u "Also remove my settings"
  Pop $RemoveSettingsBox
  ${If} $RemoveSettings == 1
    ${NSD_Check} $RemoveSettingsBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.SettingsPageLeave
  ${NSD_GetState} $RemoveSettingsBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $RemoveSettings 1
  ${Else}
    StrCpy $RemoveSettings 0
  ${EndIf}
FunctionEnd

; The user's settings (cfg.json under APPDATA, and the remembered account
; beside it) stay unless "Also remove my settings" is ticked: they belong to
; the user, and a reinstall finds them again. Nothing is left without the
; entry that removes it: while orvalis.exe cannot go, the entry stays.
Section "Uninstall"
  ClearErrors
  Delete "$INSTDIR\orvalis.exe"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\orvalis.exe is in use and cannot be removed. Close Orvalis, then uninstall again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Orvalis\Orvalis.lnk"
  RMDir "$SMPROGRAMS\Orvalis"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"

  ; What Orvalis leaves of its own for this user: the page address files'
  ; folder (empty once Orvalis has ended but for the first instance's
  ; process id and the log, which go with the program), and the settings
  ; when asked.
  SetShellVarContext current
  Delete "$LOCALAPPDATA\zorvikhall\orvalis\page-*.url"
  Delete "$LOCALAPPDATA\zorvikhall\orvalis\first.pid"
  Delete "$LOCALAPPDATA\zorvikhall\orvalis\orvalis.log"
  Delete "$LOCALAPPDATA\zorvikhall\orvalis\orvalis.log.*"
  RMDir "$LOCALAPPDATA\zorvikhall\orvalis"
  RMDir "$LOCALAPPDATA\zorvikhall"
  ${If} $RemoveSettings == 1
    RMDir /r "$APPDATA\zorvikhall\orvalis"
  ${EndIf}
  RMDir "$APPDATA\zorvikhall"
  ${If} $AllUsers == 0
    RMDir "$LOCALAPPDATA\Programs" ; only when nothing else lives there
  ${Else}
    SetShellVarContext all
  ${EndIf}
SectionEnd
