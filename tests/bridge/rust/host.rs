// The Rust host: a small program linked against the library that runs a query through the
// rustnem family, JSON in and out (no crates), and the general family for everything else.
//   rust_host EXPECT_FILE
// EXPECT_FILE holds "key<TAB>value" lines (host_query.py); every JSON text the library hands out
// must equal the expected one byte for byte.
#![allow(non_snake_case)]

use std::collections::HashMap;
use std::ffi::{CStr, CString};
use std::os::raw::{c_char, c_void};
use std::ptr;

extern "C" {
    fn nemCreateConnection(uLog: u64, pcVersionNumber: *const c_char, pcConnectParams: *const c_char,
                           ppcError: *mut *mut c_char, puConnHandle: *mut u64);
    fn nemCloseConnection(uLog: u64, uConnHandle: u64, ppcError: *mut *mut c_char);
    fn rustnemCreateRows(uLog: u64, uConnHandle: u64, pcRequestText: *const c_char,
                         pcBindValues: *const c_char, ppcError: *mut *mut c_char,
                         puRowsHandle: *mut u64);
    fn rustnemResultMetaData(uLog: u64, uRowsHandle: u64, ppcError: *mut *mut c_char,
                             puActivityCount: *mut u64, puActivityType: *mut u16,
                             ppcActivityName: *mut *mut c_char, ppcColumnMetaData: *mut *mut c_char);
    fn rustnemFetchRow(uLog: u64, uRowsHandle: u64, ppcError: *mut *mut c_char,
                       ppcColumnValues: *mut *mut c_char);
    fn nemNextResult(uLog: u64, uRowsHandle: u64, ppcError: *mut *mut c_char, pcAvail: *mut c_char);
    fn nemCloseRows(uLog: u64, uRowsHandle: u64, ppcError: *mut *mut c_char);
    fn nemFreePointer(uLog: u64, p: *mut c_void);
}

/// A text the library handed out, copied into Rust and given back.
fn take(p: *mut c_char) -> Option<String> {
    if p.is_null() {
        return None;
    }
    let text = unsafe { CStr::from_ptr(p) }.to_string_lossy().into_owned();
    unsafe { nemFreePointer(0, p as *mut c_void) };
    Some(text)
}

struct Host {
    failures: Vec<String>,
}

impl Host {
    fn check(&mut self, ok: bool, what: String) {
        if !ok {
            self.failures.push(what);
        }
    }

    fn metadata(&mut self, rows: u64, json: &str, activity: u64) {
        let mut error = ptr::null_mut();
        let (mut count, mut kind) = (0u64, 0u16);
        let (mut name, mut meta) = (ptr::null_mut(), ptr::null_mut());
        unsafe { rustnemResultMetaData(0, rows, &mut error, &mut count, &mut kind, &mut name, &mut meta) };
        let (error, name, meta) = (take(error), take(name), take(meta));
        self.check(error.is_none(), format!("rustnemResultMetaData: {:?}", error));
        self.check(count == activity && name.is_some(), format!("activity {} {:?}", count, name));
        self.check(meta.as_deref() == Some(json), format!("metadata JSON {:?}", meta));
    }

    fn fetch(&mut self, rows: u64, json: Option<&str>) {
        let (mut error, mut values) = (ptr::null_mut(), ptr::null_mut());
        unsafe { rustnemFetchRow(0, rows, &mut error, &mut values) };
        let (error, values) = (take(error), take(values));
        self.check(error.is_none(), format!("rustnemFetchRow: {:?}", error));
        self.check(values.as_deref() == json, format!("row JSON {:?}, expected {:?}", values, json));
    }

    fn next_result(&mut self, rows: u64, want: u8) {
        let mut error = ptr::null_mut();
        let mut avail: c_char = b'?' as c_char;
        unsafe { nemNextResult(0, rows, &mut error, &mut avail) };
        let error = take(error);
        self.check(error.is_none() && avail as u8 == want,
                   format!("nemNextResult: {:?} {}", error, avail as u8 as char));
    }
}

fn main() {
    let path = std::env::args().nth(1).expect("usage: rust_host EXPECT_FILE");
    let mut expected = HashMap::new();
    for line in std::fs::read_to_string(path).expect("expectations").lines() {
        if let Some((key, value)) = line.split_once('\t') {
            expected.insert(key.to_string(), value.to_string());
        }
    }
    let get = |key: &str| expected[key].as_str();
    let mut host = Host { failures: Vec::new() };

    let version = CString::new(get("version")).unwrap();
    let connect = CString::new(get("connect")).unwrap();
    let mut error = ptr::null_mut();
    let mut conn = 0u64;
    unsafe { nemCreateConnection(0, version.as_ptr(), connect.as_ptr(), &mut error, &mut conn) };
    let connect_error = take(error);
    host.check(connect_error.is_none(), format!("nemCreateConnection: {:?}", connect_error));
    if connect_error.is_none() {
        let text = CString::new("SELECT * FROM t WHERE a=? AND b=? AND c=? AND d=? AND e=?; SELECT 2 AS n").unwrap();
        // One row of bind values; 2^53 + 1 is read from the JSON text exactly.
        let binds = CString::new("[[7, 9007199254740993, -1.5, \"Z\u{fc}rich\", null]]").unwrap();
        let mut error = ptr::null_mut();
        let mut rows = 0u64;
        unsafe { rustnemCreateRows(0, conn, text.as_ptr(), binds.as_ptr(), &mut error, &mut rows) };
        let request_error = take(error);
        host.check(request_error.is_none(), format!("rustnemCreateRows: {:?}", request_error));

        host.metadata(rows, get("meta1_json"), get("activity1").parse().unwrap());
        host.fetch(rows, Some(get("row1_json")));
        host.fetch(rows, Some(get("row2_json")));
        host.fetch(rows, None);
        host.next_result(rows, b'Y');
        host.metadata(rows, get("meta2_json"), get("activity2").parse().unwrap());
        host.fetch(rows, Some(get("row3_json")));
        host.fetch(rows, None);
        host.next_result(rows, b'N');

        let mut error = ptr::null_mut();
        unsafe { nemCloseRows(0, rows, &mut error) };
        let close_error = take(error);
        host.check(close_error.is_none(), format!("nemCloseRows: {:?}", close_error));
        let mut error = ptr::null_mut();
        unsafe { nemCloseConnection(0, conn, &mut error) };
        let close_error = take(error);
        host.check(close_error.is_none(), format!("nemCloseConnection: {:?}", close_error));
    }
    if !host.failures.is_empty() {
        for f in &host.failures {
            println!("{}", f);
        }
        std::process::exit(1);
    }
    println!("ok");
}
