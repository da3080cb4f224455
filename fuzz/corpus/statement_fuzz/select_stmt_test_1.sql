SELECT c FROM m ORDER BY a LIMIT 2
SELECT c, c FROM m WHERE a = 1 AND b = 2 ORDER BY c
SELECT c FROM m WHERE a = 7
CREATE TABLE p (id PK, name TEXT)
INSERT INTO p (name) VALUES ('one')
CREATE TABLE m (a INT, b INT, c TEXT)
INSERT INTO m VALUES (1,2,'x'), (1,3,'y'), (1,2,'z'), (1,NULL,'w'), (NULL,5,'v')
CREATE INDEX m_ab ON m (a, b)
CREATE INDEX m_a ON m (a)
CREATE TABLE u (name TEXT, pw TEXT HASH)
INSERT INTO u VALUES ('ann', 'secret'), ('bob', 'other')
SELECT name FROM u WHERE pw = 'secret'
