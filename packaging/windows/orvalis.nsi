; The Windows installer: Orvalis into Program Files, a Start-menu shortcut
; and an uninstaller that Windows lists under installed apps.
;   makensis -DVERSION=1.0.0 -DVERSION4=1.0.0.0 -DEXE=path\orvalis.exe \
;            -DOUTFILE=orvalis-setup.exe orvalis.nsi
; The build does this for you: ninja -C build-win installer.
; /S installs or uninstalls silently; /D=<folder> (last, unquoted) picks
; another folder.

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

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalis"

Name "Orvalis"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Orvalis"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "Orvalis"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Zorvikhall"
VIAddVersionKey /LANG=1033 "FileDescription" "Orvalis installer"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Zorvikhall"

!include "MUI2.nsh"

!define MUI_FINISHPAGE_RUN "$INSTDIR\orvalis.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Orvalis"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Orvalis"
  SetOutPath "$INSTDIR"
  File "/oname=orvalis.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Orvalis"
  CreateShortcut "$SMPROGRAMS\Orvalis\Orvalis.lnk" "$INSTDIR\orvalis.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Orvalis"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Zorvikhall"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orvalis.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's settings (cfg.json under APPDATA) stay: they belong to the
; user, and a reinstall finds them again.
Section "Uninstall"
  Delete "$INSTDIR\orvalis.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Orvalis\Orvalis.lnk"
  RMDir "$SMPROGRAMS\Orvalis"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
